#include "composer/ComposeWindow.h"
#include "composer/ServiceHooks.h"
#include "platform/foundation/NSObject.h"
#include "platform/uikit/UIApplication.h"

namespace vellora::composer {

using objc::msgSend;
using objc::sel_registerName;

namespace {

void dismissComposer(const id& composer)
{
    msgSend<void(bool, uikit::CompletionBlock)>(composer,
        sel_registerName("dismissViewControllerAnimated:completion:"), true, uikit::CompletionBlock());
}

} // namespace

void dismissVelloraWindow(const id&, SEL)
{
    auto& state = composeWindowState();

    // The social composer has no owner here: dismissing it is all there is to do.
    if (id social = state.socialComposer.lock())
        dismissComposer(social);
    if (state.mailComposer) {
        dismissComposer(state.mailComposer);
        state.mailComposer.reset();
    }
    if (state.messageComposer) {
        dismissComposer(state.messageComposer);
        state.messageComposer.reset();
    }
    state.rootController.reset();
    state.socialComposer.reset();
    state.mailComposer.reset();
    state.messageComposer.reset();

    msgSend<void(bool)>(state.composeWindow, sel_registerName("setHidden:"), true);
    state.composeWindow.reset();

    msgSend<void(std::int32_t)>(
        uikit::UIApp(), sel_registerName("setStatusBarOrientation:"), state.savedStatusBarOrientation);
}

void handleMenuButtonEventReplacement(const id& self, SEL cmd)
{
    if (!composerOpen()) {
        if (auto previous = previousHandleMenuButtonEvent())
            previous(self, cmd);
        return;
    }
    // Close first; the same press reaches SpringBoard once the composer has gone. Both
    // requests wait the same delay, so the removal runs first.
    scheduleWindowDismissal(self);
    foundation::performSelectorWithObjectAfterDelay(
        self, sel_registerName("_handleMenuButtonEvent"), nullptr, kDismissalDelay);
}

} // namespace vellora::composer
