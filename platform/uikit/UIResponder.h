#pragma once

// UIResponder: the base of everything that takes part in the responder chain. Views of the
// app process (text, web, image views) derive from it and answer copy: and
// canPerformAction:withSender: as the phone's would. Category methods added to the runtime
// class "UIResponder" reach every responder.

#include "platform/foundation/NSObject.h"

namespace uikit {

using foundation::Class;
using objc::id;
using foundation::Ref;
using foundation::SEL;

class UIResponder : public foundation::NSObject {
public:
    static Class* staticClass();

    // copy: puts the selection on the general pasteboard.
    virtual void copy(const id& sender) {}
    // canPerformAction:withSender:
    virtual bool canPerformAction(SEL action, const id& sender) const { return false; }
    virtual bool resignFirstResponder() { return true; }
};

// Selectors of UIResponder, reachable by message send:
//   copy:                          void(id)
//   canPerformAction:withSender:   bool(SEL, id)
//   resignFirstResponder           bool()

} // namespace uikit
