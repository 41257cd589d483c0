#pragma once

// The compose window state: one set for the process, held in static storage, touched only
// on the main thread. The composer branches store their composer in its slot, fill it and
// call presentComposer; whatever finishes a composer calls scheduleWindowDismissal, and
// dismissVelloraWindow takes everything away half a second later.

#include "composer/ShareRequest.h"
#include "composer/VelloraViewController.h"
#include "platform/uikit/UIWindow.h"

#include <cstdint>

namespace vellora::composer {

struct ComposeWindowState {
    // The status-bar orientation before the composer was shown; never cleared.
    std::int32_t savedStatusBarOrientation = 0;
    Ref<uikit::UIWindow> composeWindow;
    Ref<uikit::UIWindow> previousKeyWindow;
    // Not owned: the platform hands the social composer out without an owner, and the
    // presentation keeps it alive.
    objc::weak_id socialComposer;
    id mailComposer;
    id messageComposer;
    // The mail and message branches create it before presentComposer; a controller still
    // held from earlier is released as the new one replaces it.
    Ref<VelloraViewController> rootController;
};

ComposeWindowState& composeWindowState();

// Whether a social, mail or message composer is set.
bool composerOpen();

// Readies the compose window (level, previous key window, status bar) and lets the root
// controller present `composer`, which the branch has stored in its slot and filled. For
// the social composer it creates the root controller.
void presentComposer(const id& composer);

// Ends editing in the compose window, hands the key window back, and asks `target` to
// perform dismissVelloraWindow after half a second.
void scheduleWindowDismissal(const id& target);

// The delay of every deferred step of the service, in seconds.
inline constexpr double kDismissalDelay = 0.5;

// The service's entry points by C name, for code that reaches the loaded library through
// dlsym rather than linking it: the tests that drive the service inside a test process.
// Only the tests' copy of the library has it (composer/testing/).
struct ComposerInterface {
    ComposeWindowState& (*composeWindowState)();
    bool (*composerOpen)();
    void (*presentComposer)(const id& composer);
    void (*scheduleWindowDismissal)(const id& target);
    Ref<VelloraViewController> (*createRootController)();
    ShareRequest (*readShareRequest)(const PlistValue& userInfo);
};

} // namespace vellora::composer

extern "C" const vellora::composer::ComposerInterface* VelloraComposerInterface();
