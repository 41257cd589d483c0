#pragma once

// VelloraViewController: the root controller of the compose window. It shows nothing of
// its own, presents the composer, turns to every orientation, and is the delegate of the
// mail and message composers: their compose callbacks close the window.

#include "platform/uikit/UIViewController.h"

#include <cstdint>

namespace vellora::composer {

using objc::Class;
using objc::id;
using objc::Ref;

class VelloraViewController : public uikit::UIViewController {
public:
    static Class* staticClass();
    // A new controller of the runtime class VelloraViewController.
    static Ref<VelloraViewController> create();

    bool shouldAutorotateToInterfaceOrientation(std::int64_t orientation) const override { return true; }
    bool shouldAutorotate() const override { return true; }
};

// Selectors of VelloraViewController, reachable by message send (the composers send the
// two callbacks to their delegate with these signatures):
//   shouldAutorotateToInterfaceOrientation:             bool(std::int64_t)
//   shouldAutorotate                                    bool()
//   mailComposeController:didFinishWithResult:error:    void(id, std::int32_t, id)
//   messageComposeViewController:didFinishWithResult:   void(id, std::int32_t)

} // namespace vellora::composer
