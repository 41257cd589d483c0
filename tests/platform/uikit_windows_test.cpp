// Windows, the key window and modal presentation of the platform's UIKit.

#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIScreen.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"

#include <gtest/gtest.h>

using namespace uikit;

namespace {

SEL sel(const char* name)
{
    return objc::sel_registerName(name);
}

Ref<UIViewController> controller()
{
    return objc::alloc<UIViewController>(UIViewController::staticClass());
}

Ref<UIWindow> window()
{
    // Allocation and initialisation are separate steps, and the initialiser is sent as a message
    // so that the runtime's method is tested too. A window made this way starts out hidden.
    auto made = objc::alloc<UIWindow>(UIWindow::staticClass());
    objc::msgSend<id(CGRect)>(made, sel("initWithFrame:"), UIScreen::mainScreen()->bounds());
    return made;
}

} // namespace

TEST(UIKitWindows, OneWindowIsKeyAndAHiddenWindowIsNot)
{
    auto first = window();
    auto second = window();
    EXPECT_TRUE(first->isHidden());

    objc::msgSend<void()>(first, sel("makeKeyAndVisible"));
    EXPECT_FALSE(first->isHidden());
    EXPECT_EQ(objc::msgSend<id()>(UIWindow::staticClass(), sel("keyWindow")), first);

    // At most one window is key, so making the second one key takes that state from the first
    // without a message to it.
    objc::msgSend<void()>(second, sel("makeKeyWindow"));
    EXPECT_TRUE(second->isKeyWindow());
    EXPECT_FALSE(first->isKeyWindow());

    // Hiding the key window leaves no key window at all; the role does not fall back to the first
    // window, although that one is still visible.
    objc::msgSend<void(bool)>(second, sel("setHidden:"), true);
    EXPECT_EQ(UIWindow::keyWindow(), nullptr);
}

TEST(UIKitWindows, TheWindowListHoldsOnlyWindowsSomebodyHolds)
{
    objc::WeakRef<UIWindow> gone;
    {
        // The copy of the window list is declared inside the block as well, because a strong
        // reference in it would keep the window alive past the brace.
        auto transient = window();
        gone = transient;
        auto all = UIWindow::allWindows();
        EXPECT_NE(std::find(all.begin(), all.end(), transient), all.end());
    }
    // The window is gone once its last holder is, so the list itself must not own what it lists.
    // The loop below checks that no dead entry stays behind as null.
    EXPECT_TRUE(gone.expired());
    for (const auto& listed : UIWindow::allWindows())
        EXPECT_NE(listed.get(), nullptr);
}

TEST(UIKitWindows, LevelsAndTheRootControllerGoThroughTheRuntime)
{
    auto shown = window();
    // The level travels as a double both ways; a mismatch with the registered method's type would
    // show in the value read back.
    objc::msgSend<void(double)>(shown, sel("setWindowLevel:"), UIWindowLevelAlert);
    EXPECT_EQ(objc::msgSend<double()>(shown, sel("windowLevel")), 2000);

    auto root = controller();
    objc::msgSend<void(id)>(shown, sel("setRootViewController:"), root);
    EXPECT_EQ(shown->rootViewController(), root);
    // Setting the root controller links both sides, and the controller finds its window through
    // this link.
    EXPECT_EQ(root->window(), shown);
    // Anything that is no view controller clears the slot rather than being taken for one.
    objc::msgSend<void(id)>(shown, sel("setRootViewController:"), UIScreen::mainScreen());
    EXPECT_EQ(shown->rootViewController(), nullptr);
    // Clearing the slot must also cut the link back, or the old root would go on naming a window
    // that no longer shows it.
    EXPECT_EQ(root->window(), nullptr);
}

TEST(UIKitPresentation, ThePresentationKeepsThePresentedControllerAlive)
{
    auto presenter = controller();
    objc::WeakRef<UIViewController> presented;
    bool completed = false;
    {
        auto sheet = controller();
        presented = sheet;
        // The block captures completed by reference, which is sound because it has run by the time
        // the message returns, even with animation asked for.
        objc::msgSend<void(id, bool, CompletionBlock)>(presenter,
            sel("presentViewController:animated:completion:"), sheet, true, [&] { completed = true; });
    }
    EXPECT_TRUE(completed);
    ASSERT_FALSE(presented.expired());
    // Outside the block just the weak reference remains here, so the controller can be alive only
    // because the presenter holds it.
    EXPECT_EQ(presented.lock()->presentingViewController(), presenter);
    EXPECT_TRUE(presented.lock()->wasPresentedAnimated());

    // Told to the presented controller, the dismissal goes to its presenter.
    objc::msgSend<void(bool, CompletionBlock)>(
        presented.lock(), sel("dismissViewControllerAnimated:completion:"), true, CompletionBlock());
    // The temporary strong reference from lock() ended with the statement above. The presenter
    // held the last one, and dismissal released it; the empty completion block was accepted.
    EXPECT_TRUE(presented.expired());
    EXPECT_EQ(presenter->presentedViewController(), nullptr);
}

TEST(UIKitPresentation, AControllerPresentsOneAtATime)
{
    auto presenter = controller();
    auto first = controller();
    auto second = controller();
    // The second request is dropped: it neither replaces the first sheet nor waits for it, and the
    // refused controller gets no presenter.
    presenter->presentViewController(first, false, {});
    presenter->presentViewController(second, false, {});
    EXPECT_EQ(presenter->presentedViewController(), first);
    EXPECT_EQ(second->presentingViewController(), nullptr);
    EXPECT_FALSE(objc::msgSend<bool(std::int64_t)>(
        presenter, sel("shouldAutorotateToInterfaceOrientation:"), UIInterfaceOrientationLandscapeLeft));
}

TEST(UIKitApplication, TheStatusBarOrientationAndUIApp)
{
    auto application = objc::alloc<UIApplication>(UIApplication::staticClass());
    // sharedApplication returns the object registered by this call, so registration has to come
    // before the first message to the class.
    setUIApp(application);
    EXPECT_EQ(objc::msgSend<id()>(UIApplication::staticClass(), sel("sharedApplication")), application);
    objc::msgSend<void(std::int32_t)>(application, sel("setStatusBarOrientation:"), 3);
    EXPECT_EQ(objc::msgSend<std::int32_t()>(application, sel("statusBarOrientation")), 3);
    // Both ways of asking must give the same object, since the comparison is between references
    // and not between colour values.
    EXPECT_EQ(objc::msgSend<id()>(UIColor::staticClass(), sel("clearColor")), UIColor::clearColor());
    EXPECT_EQ(UIColor::clearColor()->alpha(), 0);
    // The registered application is shared by the whole process, so it is cleared here to keep it
    // out of later tests.
    setUIApp(nullptr);
}
