// Built only into the tests' copy of the service (lib/testing/VelloraComposer.so): the
// library the device loads exports nothing.

#include "composer/ComposeWindow.h"

const vellora::composer::ComposerInterface* VelloraComposerInterface()
{
    using namespace vellora::composer;
    static const ComposerInterface interface {
        &composeWindowState, &composerOpen, &presentComposer, &scheduleWindowDismissal,
            &VelloraViewController::create, &ShareRequest::fromUserInfo,
    };
    return &interface;
}
