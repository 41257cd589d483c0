#pragma once

// MFMailComposeViewController: MessageUI's mail sheet. It holds the body and the attached
// files until the person sends or cancels; then it tells its delegate through
// mailComposeController:didFinishWithResult:error: and stays on the screen until someone
// dismisses it. Whether mail can be sent is the device fact canSendMail. Attachments are
// typed by media type ("image/png"), as mail names them. Main thread only.

#include "platform/messageui/MFAttachment.h"
#include "platform/uikit/UIViewController.h"

#include <cstdint>
#include <vector>

namespace messageui {

using foundation::Class;
using objc::id;
using foundation::Ref;
using foundation::SEL;

using MFMailComposeResult = std::int32_t;
inline constexpr MFMailComposeResult MFMailComposeResultCancelled = 0;
inline constexpr MFMailComposeResult MFMailComposeResultSaved = 1;
inline constexpr MFMailComposeResult MFMailComposeResultSent = 2;
inline constexpr MFMailComposeResult MFMailComposeResultFailed = 3;

class MFMailComposeViewController : public uikit::UIViewController {
public:
    static Class* staticClass();
    // alloc/init: a new, empty mail sheet.
    static Ref<MFMailComposeViewController> create();

    static bool canSendMail();

    // The delegate is not owned (it usually presents the sheet).
    void setMailComposeDelegate(const id& delegate) { m_delegate = delegate; }
    id mailComposeDelegate() const { return m_delegate.lock(); }

    void setMessageBody(NSString body, bool isHTML);
    void addAttachmentData(Bytes data, const NSString& mimeType, const NSString& fileName);

    const NSString& messageBody() const { return m_body; }
    bool isHTML() const { return m_isHTML; }
    const std::vector<MFAttachment>& attachments() const { return m_attachments; }

    // The person's side: send (Sent) or cancel (Cancelled). Sends the delegate's
    // mailComposeController:didFinishWithResult:error: with no error. NO when the sheet
    // was finished before, which then changes nothing.
    bool finish(MFMailComposeResult result);
    bool isFinished() const { return m_finished; }

private:
    objc::weak_id m_delegate;
    NSString m_body;
    bool m_isHTML = false;
    std::vector<MFAttachment> m_attachments;
    bool m_finished = false;
};

// Selectors of MFMailComposeViewController, reachable by message send:
//   canSendMail (class)                          bool()
//   setMailComposeDelegate:                      void(id)
//   setMessageBody:isHTML:                       void(NSString, bool)
//   addAttachmentData:mimeType:fileName:         void(Bytes, NSString, NSString)
// It sends its delegate:
//   mailComposeController:didFinishWithResult:error:    void(id, std::int32_t, id)

} // namespace messageui
