#pragma once

// MFMessageComposeViewController: MessageUI's message composer. Whether the device can
// send text and attachments is the device facts canSendText and canSendAttachments.

#include "platform/uikit/UIViewController.h"

namespace messageui {

using foundation::Class;

class MFMessageComposeViewController : public uikit::UIViewController {
public:
    static Class* staticClass();

    static bool canSendText();
    static bool canSendAttachments();
};

// Selectors of MFMessageComposeViewController, reachable by message send:
//   canSendText (class)          bool()
//   canSendAttachments (class)   bool()

} // namespace messageui
