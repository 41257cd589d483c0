/*
 * Defines the mail sheet's class at run time and keeps what the sheet holds. Message sends arrive
 * at the IMP functions, which cast the receiver and call the C++ methods, so both ways in change
 * the same fields. staticClass() builds the class on its first call, and create() allocates from
 * it. finish() ends the sheet once and reports to the delegate.
 */
#include "platform/messageui/MFMailComposeViewController.h"

#include "platform/devicefacts/DeviceFacts.h"

#include <utility>

namespace messageui {

namespace {

// The receiver must be a mail sheet: static_cast checks nothing at run time.
MFMailComposeViewController& composer(const id& self)
{
    return static_cast<MFMailComposeViewController&>(*self);
}

bool canSendMailIMP(const id&, SEL)
{
    return MFMailComposeViewController::canSendMail();
}

void setMailComposeDelegateIMP(const id& self, SEL, id delegate)
{
    composer(self).setMailComposeDelegate(delegate);
}

void setMessageBodyIMP(const id& self, SEL, NSString body, bool isHTML)
{
    composer(self).setMessageBody(std::move(body), isHTML);
}

void addAttachmentDataIMP(const id& self, SEL, Bytes data, NSString mimeType, NSString fileName)
{
    composer(self).addAttachmentData(std::move(data), mimeType, fileName);
}

} // namespace

Class* MFMailComposeViewController::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("MFMailComposeViewController", UIViewController::staticClass());
        using objc::class_addMethod;
        using objc::sel_registerName;
        // Added to the metaclass, so the message goes to the class and needs no sheet.
        class_addMethod<bool>(c->metaClass(), sel_registerName("canSendMail"), &canSendMailIMP, "c@:");
        class_addMethod<void, id>(
            c, sel_registerName("setMailComposeDelegate:"), &setMailComposeDelegateIMP, "v@:@");
        class_addMethod<void, NSString, bool>(
            c, sel_registerName("setMessageBody:isHTML:"), &setMessageBodyIMP, "v@:@c");
        class_addMethod<void, Bytes, NSString, NSString>(
            c, sel_registerName("addAttachmentData:mimeType:fileName:"), &addAttachmentDataIMP, "v@:@@@");
        return c;
    }();
    return cls;
}

Ref<MFMailComposeViewController> MFMailComposeViewController::create()
{
    return objc::alloc<MFMailComposeViewController>(staticClass());
}

bool MFMailComposeViewController::canSendMail()
{
    return device::DeviceFacts::canSendMail();
}

void MFMailComposeViewController::setMessageBody(NSString body, bool isHTML)
{
    m_body = std::move(body);
    m_isHTML = isHTML;
}

void MFMailComposeViewController::addAttachmentData(
    Bytes data, const NSString& mimeType, const NSString& fileName)
{
    m_attachments.push_back({ std::move(data), mimeType, fileName });
}

bool MFMailComposeViewController::finish(MFMailComposeResult result)
{
    if (m_finished)
        return false;
    // Set before the delegate is told, so that a delegate calling finish() again gets false and no
    // second message.
    m_finished = true;
    static SEL const didFinish = objc::sel_registerName("mailComposeController:didFinishWithResult:error:");
    // This strong reference keeps the sheet alive while the delegate runs, even if the delegate
    // lets go of it.
    id self = shared_from_this();
    id delegate = mailComposeDelegate();
    if (delegate && delegate->respondsToSelector(didFinish))
        objc::msgSend<void(id, std::int32_t, id)>(delegate, didFinish, self, result, id());
    return true;
}

} // namespace messageui
