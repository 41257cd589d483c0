#pragma once

// MFMessageComposeViewController: MessageUI's message sheet. It holds the plain body and
// the attached files until the person sends or cancels; then it tells its delegate through
// messageComposeViewController:didFinishWithResult: and stays on the screen until someone
// dismisses it. Whether text and attachments can be sent are the device facts canSendText
// and canSendAttachments. Main thread only.

#include "platform/messageui/MFAttachment.h"
#include "platform/uikit/UIViewController.h"

#include <cstdint>
#include <vector>

namespace messageui {

using foundation::Class;
using objc::id;
using foundation::Ref;
using foundation::SEL;

using MessageComposeResult = std::int32_t;
inline constexpr MessageComposeResult MessageComposeResultCancelled = 0;
inline constexpr MessageComposeResult MessageComposeResultSent = 1;
inline constexpr MessageComposeResult MessageComposeResultFailed = 2;

class MFMessageComposeViewController : public uikit::UIViewController {
public:
    static Class* staticClass();
    // alloc/init: a new, empty message sheet.
    static Ref<MFMessageComposeViewController> create();

    static bool canSendText();
    static bool canSendAttachments();

    // The delegate is not owned (it usually presents the sheet).
    void setMessageComposeDelegate(const id& delegate) { m_delegate = delegate; }
    id messageComposeDelegate() const { return m_delegate.lock(); }

    void setBody(NSString body) { m_body = std::move(body); }
    // YES when the file was attached; NO when the device cannot send attachments.
    bool addAttachmentData(Bytes data, const NSString& typeIdentifier, const NSString& filename);

    const NSString& body() const { return m_body; }
    const std::vector<MFAttachment>& attachments() const { return m_attachments; }

    // The person's side: send (Sent) or cancel (Cancelled). Sends the delegate's
    // messageComposeViewController:didFinishWithResult:. NO when the sheet was finished
    // before, which then changes nothing.
    bool finish(MessageComposeResult result);
    bool isFinished() const { return m_finished; }

private:
    objc::weak_id m_delegate;
    NSString m_body;
    std::vector<MFAttachment> m_attachments;
    bool m_finished = false;
};

// Selectors of MFMessageComposeViewController, reachable by message send:
//   canSendText (class)                          bool()
//   canSendAttachments (class)                   bool()
//   setMessageComposeDelegate:                   void(id)
//   setBody:                                     void(NSString)
//   addAttachmentData:typeIdentifier:filename:   bool(Bytes, NSString, NSString)
// It sends its delegate:
//   messageComposeViewController:didFinishWithResult:   void(id, std::int32_t)

} // namespace messageui
