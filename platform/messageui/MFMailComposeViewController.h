#pragma once

// MFMailComposeViewController: MessageUI's mail composer. Whether the device can send
// mail (canSendMail) is the device fact canSendMail.

#include "platform/uikit/UIViewController.h"

namespace messageui {

using foundation::Class;

class MFMailComposeViewController : public uikit::UIViewController {
public:
    static Class* staticClass();

    static bool canSendMail();
};

// Selectors of MFMailComposeViewController, reachable by message send:
//   canSendMail (class)   bool()

} // namespace messageui
