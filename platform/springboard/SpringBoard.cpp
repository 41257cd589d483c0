/*
 * Implements the shell's application object: init puts up the home screen window, and Home button
 * presses go into a short history. Lock state and front orientation are read from device facts at
 * each call, so nothing here caches them. Runtime methods forward to the C++ members, which lets a
 * hook run before, after or instead of the built-in handling.
 */
#include "platform/springboard/SpringBoard.h"

#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIScreen.h"
#include "platform/uikit/UIViewController.h"

#include <chrono>

namespace springboard {

namespace {

SpringBoard& springBoard(const id& self)
{
    return static_cast<SpringBoard&>(*self);
}

id initIMP(const id& self, SEL)
{
    springBoard(self).init();
    return self;
}

void handleMenuButtonEventIMP(const id& self, SEL)
{
    springBoard(self).handleMenuButtonEvent();
}
bool isLockedIMP(const id& self, SEL)
{
    return springBoard(self).isLocked();
}
std::int32_t frontMostAppOrientationIMP(const id& self, SEL)
{
    return springBoard(self).frontMostAppOrientation();
}

// A fixed clock from the device facts wins over the system clock, which makes recorded press times
// repeatable.
double wallClockNow()
{
    if (auto fixed = device::DeviceFacts::fixedClock())
        return *fixed;
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

Class* SpringBoard::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("SpringBoard", UIApplication::staticClass());
        using objc::class_addMethod;
        using objc::sel_registerName;
        class_addMethod<id>(c, sel_registerName("init"), &initIMP, "@@:");
        class_addMethod<void>(
            c, sel_registerName("_handleMenuButtonEvent"), &handleMenuButtonEventIMP, "v@:");
        class_addMethod<bool>(c, sel_registerName("isLocked"), &isLockedIMP, "c@:");
        class_addMethod<std::int32_t>(
            c, sel_registerName("_frontMostAppOrientation"), &frontMostAppOrientationIMP, "i@:");
        return c;
    }();
    return cls;
}

void SpringBoard::init()
{
    m_initialised = true;
    // A repeated init keeps the existing window, so a second one is not stacked over it.
    if (m_homeScreenWindow)
        return;
    m_homeScreenWindow = uikit::UIWindow::windowWithFrame(uikit::UIScreen::mainScreen()->bounds());
    // The root controller is a plain UIViewController, set before the window becomes visible.
    m_homeScreenWindow->setRootViewController(
        objc::alloc<uikit::UIViewController>(uikit::UIViewController::staticClass()));
    m_homeScreenWindow->makeKeyAndVisible();
}

void SpringBoard::handleMenuButtonEvent()
{
    m_presses.push_back({ foundation::RunLoop::main().now(), wallClockNow() });
    // Trims from the front after appending: the eleventh press drops the first, leaving ten.
    while (m_presses.size() > kKeptMenuButtonPresses)
        m_presses.pop_front();
}

bool SpringBoard::isLocked() const
{
    return device::DeviceFacts::locked();
}

std::int32_t SpringBoard::frontMostAppOrientation() const
{
    return static_cast<std::int32_t>(device::DeviceFacts::frontAppOrientation());
}

} // namespace springboard
