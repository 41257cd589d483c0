/*
 * Turns the process's live windows into JSON and lets control commands press Home or fetch a shown
 * blob. Each query walks UIWindow::allWindows() afresh and follows the presentedViewController
 * links from a window's root; frontComposer picks the one chain that counts as the composer.
 * Change notices come from two places: the command observer, after tap and reload-facts, and a
 * hook around _handleMenuButtonEvent, after a Home press. The only state kept here is the pointer
 * to the hooked method's earlier implementation.
 */
#include "tools/springboard/ScreenCommand.h"

#include "platform/foundation/NotifyCenter.h"
#include "platform/social/SLComposeViewController.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/substrate/Substrate.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/PlistJSON.h"
#include "tools/common/ScreenDescription.h"

#include <cstdio>

namespace springboard {

namespace {

using nlohmann::json;
using uikit::UIViewController;
using uikit::UIWindow;

// Matches the three named levels exactly; a window at a level between them reads as other, and
// describeWindow gives the number beside the name.
std::string levelName(uikit::UIWindowLevel level)
{
    if (level == uikit::UIWindowLevelAlert)
        return "alert";
    if (level == uikit::UIWindowLevelStatusBar)
        return "statusBar";
    if (level == uikit::UIWindowLevelNormal)
        return "normal";
    return "other";
}

// The controller on top of the presentation chain that starts at `controller`.
Ref<UIViewController> topmostPresented(const Ref<UIViewController>& controller)
{
    // Stays null when the controller is null or presents nothing, so a result means that something
    // is presented; the starting controller itself is not returned.
    Ref<UIViewController> top;
    for (auto presented = controller ? controller->presentedViewController() : nullptr; presented;
         presented = presented->presentedViewController())
        top = presented;
    return top;
}

json describeWindow(const Ref<UIWindow>& window)
{
    json description = {
        { "level", window->windowLevel() },
        { "levelName", levelName(window->windowLevel()) },
        { "visible", !window->isHidden() },
        { "key", window->isKeyWindow() },
    };
    const auto& root = window->rootViewController();
    description["rootViewController"] = root ? json(root->isa()->name()) : json(nullptr);
    auto presented = topmostPresented(root);
    description["presented"]
        = presented ? foundation::jsonFromPlist(describeController(*presented)) : json(nullptr);
    return description;
}

// The composer the person sees: presented in the front-most visible window.
Ref<UIViewController> frontComposer(const std::vector<Ref<UIWindow>>& windows)
{
    Ref<UIWindow> front;
    for (const auto& window : windows) {
        if (window->isHidden() || !topmostPresented(window->rootViewController()))
            continue;
        // With >= the later of two windows at the same level wins: of presenting windows at levels
        // 0, 5 and 5, the third is chosen.
        if (!front || window->windowLevel() >= front->windowLevel())
            front = window;
    }
    return front ? topmostPresented(front->rootViewController()) : nullptr;
}

json describeComposer(const Ref<UIViewController>& composer)
{
    return composer ? foundation::jsonFromPlist(describeController(*composer)) : json(nullptr);
}

json describeHomePresses()
{
    json presses = json::array();
    auto* springBoard = dynamic_cast<SpringBoard*>(uikit::UIApp().get());
    // The application object may be of another class; the reply then holds an empty array, not
    // null.
    if (!springBoard)
        return presses;
    for (const auto& press : springBoard->menuButtonPresses())
        presses.push_back({ { "uptime", press.uptime }, { "time", press.wallClock } });
    return presses;
}

std::int32_t statusBarOrientation()
{
    auto* application = dynamic_cast<uikit::UIApplication*>(uikit::UIApp().get());
    return application ? application->statusBarOrientation() : 0;
}

device::ControlReply screenBlob(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return { false, {}, "screen-blob takes the SHA-256 of an image or attachment on the screen" };
    for (const auto& window : UIWindow::allWindows()) {
        if (window->isHidden())
            continue;
        // Starts at the root controller itself, unlike topmostPresented, so a blob shown beneath a
        // presented controller is found too. The first match in window order ends the search.
        for (auto controller = window->rootViewController(); controller;
             controller = controller->presentedViewController()) {
            if (auto bytes = blobOfController(*controller, args[0])) {
                device::ControlReply reply;
                reply.data = std::move(*bytes);
                return reply;
            }
        }
    }
    return { false, {}, "the screen shows nothing with that digest" };
}

void postScreenChanged()
{
    foundation::CFNotificationCenterPostNotification(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
        foundation::NSString(kScreenChangedNotification), nullptr, nullptr, true);
}

void postScreenChangedAfter(const std::string& command)
{
    // home is not listed because the hook on _handleMenuButtonEvent posts for it; naming it here
    // would post a second time for one press.
    if (command == "tap" || command == "reload-facts")
        postScreenChanged();
}

// Every Home press, the person's or one a library hands on later (a composer takes its
// window away first, and passes the press on once it has gone), tells the watchers.
objc::TypedIMP<void> s_handleMenuButtonEvent = nullptr;

void handleMenuButtonEventTold(const objc::id& self, objc::SEL cmd)
{
    // The earlier implementation runs first, so a watcher that reads the screen on the notice
    // finds what the press has done by then.
    if (s_handleMenuButtonEvent)
        s_handleMenuButtonEvent(self, cmd);
    postScreenChanged();
}

} // namespace

json describeScreen()
{
    // One list serves both the window descriptions and the choice of composer, so both speak of
    // the same windows.
    auto windows = UIWindow::allWindows();
    json list = json::array();
    for (const auto& window : windows)
        list.push_back(describeWindow(window));
    auto composer = frontComposer(windows);
    return {
        { "windows", list },
        { "statusBarOrientation", statusBarOrientation() },
        { "composer", describeComposer(composer) },
        // Finished by the person, its window about to go.
        { "composerFinished", composer && isFinishedComposer(*composer) },
        { "homePresses", describeHomePresses() },
    };
}

json presentedComposer()
{
    return describeComposer(frontComposer(UIWindow::allWindows()));
}

std::vector<uikit::UIImage::Size> presentedSheetImageSizes()
{
    std::vector<uikit::UIImage::Size> sizes;
    auto composer = frontComposer(UIWindow::allWindows());
    // The static_cast below relies on this class check; any other kind of composer gives an empty
    // list.
    if (!composer || !composer->isKindOfClass(social::SLComposeViewController::staticClass()))
        return sizes;
    for (const auto& image : static_cast<const social::SLComposeViewController&>(*composer).images())
        sizes.push_back(image->size());
    return sizes;
}

void registerScreenCommands()
{
    device::ControlServer::registerCommand("screen", [](const std::vector<std::string>&) {
        return device::ControlReply { true, describeScreen().dump(), {} };
    });
    device::ControlServer::registerCommand("home", [](const std::vector<std::string>&) {
        // Sent as a message and not called directly, so it goes through the hook installed below,
        // which posts the change notice.
        objc::msgSend<void()>(uikit::UIApp(), objc::sel_registerName("_handleMenuButtonEvent"));
        return device::ControlReply { true, {}, {} };
    });
    device::ControlServer::registerCommand("screen-blob", &screenBlob);
    device::ControlServer::setCommandObserver(&postScreenChangedAfter);
    substrate::MSHookMessageEx<void>(objc::objc_getClass("SpringBoard"),
        objc::sel_registerName("_handleMenuButtonEvent"), &handleMenuButtonEventTold, &s_handleMenuButtonEvent);
}

} // namespace springboard
