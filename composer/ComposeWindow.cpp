/*
 * Shows a composer in a window of its own and later starts that window's removal, keeping both
 * halves in step through one process-wide state. Presenting makes or reuses the window, remembers
 * the key window and the status bar orientation, then hands the composer to the root controller.
 * Dismissal gives the key window back and queues a delayed message, which a new presentation
 * cancels if it comes first.
 */
#include "composer/ComposeWindow.h"

#include "platform/foundation/NSObject.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIScreen.h"

namespace vellora::composer {

using objc::msgSend;
using objc::sel_registerName;
using uikit::CGRect;
using uikit::UIWindow;

ComposeWindowState& composeWindowState()
{
    static auto* state = new ComposeWindowState; // lives as long as the process
    return *state;
}

bool composerOpen()
{
    // The social slot is weak, so it counts only while something else keeps that composer alive;
    // the other two count until their slots are cleared.
    const auto& state = composeWindowState();
    return !state.socialComposer.expired() || state.mailComposer || state.messageComposer;
}

void presentComposer(const id& composer)
{
    auto& state = composeWindowState();
    id app = uikit::UIApp();

    // Reuse the window when a removal is still pending; make it otherwise.
    if (state.composeWindow) {
        // Left pending, the earlier request would fire during the new presentation and take its
        // window away.
        foundation::cancelPreviousPerformRequestsWithTarget(
            app, sel_registerName("dismissVelloraWindow"), nullptr);
    } else {
        id screen = msgSend<id()>(uikit::UIScreen::staticClass(), sel_registerName("mainScreen"));
        CGRect bounds = msgSend<CGRect()>(screen, sel_registerName("bounds"));
        auto window = objc::alloc<UIWindow>(UIWindow::staticClass());
        msgSend<id(CGRect)>(window, sel_registerName("initWithFrame:"), bounds);
        state.composeWindow = window;
    }

    bool locked = msgSend<bool()>(app, sel_registerName("isLocked"));
    // Set on each presentation, since a reused window keeps its old level and the lock state may
    // have changed.
    msgSend<void(double)>(state.composeWindow, sel_registerName("setWindowLevel:"),
        locked ? uikit::UIWindowLevelAlert : uikit::UIWindowLevelStatusBar);

    // Recorded before the compose window becomes key: whichever window was key before.
    state.previousKeyWindow.reset();
    state.previousKeyWindow = std::dynamic_pointer_cast<UIWindow>(
        msgSend<id()>(UIWindow::staticClass(), sel_registerName("keyWindow")));

    // An expired weak reference locks to null, so without the first test a null composer would
    // match it and replace the root controller.
    if (composer && composer == state.socialComposer.lock())
        state.rootController = VelloraViewController::create();

    msgSend<void(id)>(state.composeWindow, sel_registerName("setRootViewController:"), state.rootController);
    msgSend<void()>(state.composeWindow, sel_registerName("makeKeyAndVisible"));

    // Must be read before setStatusBarOrientation: below overwrites it.
    state.savedStatusBarOrientation = msgSend<std::int32_t()>(app, sel_registerName("statusBarOrientation"));
    std::int32_t frontOrientation
        = msgSend<std::int32_t()>(app, sel_registerName("_frontMostAppOrientation"));
    msgSend<void(std::int32_t)>(app, sel_registerName("setStatusBarOrientation:"), frontOrientation);

    msgSend<void(id, bool, uikit::CompletionBlock)>(state.rootController,
        sel_registerName("presentViewController:animated:completion:"), composer, true,
        uikit::CompletionBlock());
}

void scheduleWindowDismissal(const id& target)
{
    auto& state = composeWindowState();

    id responder = msgSend<id()>(state.composeWindow, sel_registerName("firstResponder"));
    msgSend<bool()>(responder, sel_registerName("resignFirstResponder"));

    msgSend<void()>(state.previousKeyWindow, sel_registerName("makeKeyWindow"));
    state.previousKeyWindow.reset();

    // The selector and null argument match those of the cancel call in presentComposer, which
    // finds the request by them.
    foundation::performSelectorWithObjectAfterDelay(
        target, sel_registerName("dismissVelloraWindow"), nullptr, kDismissalDelay);
}

} // namespace vellora::composer
