/*
 * Defines the message sheet's class at run time and keeps its body and files. Message sends pass
 * through the IMP functions to the same C++ methods that direct callers use, so the check on
 * attachments holds for both. staticClass() builds the class on its first call. finish() ends the
 * sheet once and reports to the delegate.
 */
#include "platform/messageui/MFMessageComposeViewController.h"

#include "platform/devicefacts/DeviceFacts.h"

#include <utility>

namespace messageui {

namespace {

// Valid just for a receiver of this class or a subclass, since the cast is unchecked.
MFMessageComposeViewController& composer(const id& self)
{
    return static_cast<MFMessageComposeViewController&>(*self);
}

bool canSendTextIMP(const id&, SEL)
{
    return MFMessageComposeViewController::canSendText();
}

bool canSendAttachmentsIMP(const id&, SEL)
{
    return MFMessageComposeViewController::canSendAttachments();
}

void setMessageComposeDelegateIMP(const id& self, SEL, id delegate)
{
    composer(self).setMessageComposeDelegate(delegate);
}

void setBodyIMP(const id& self, SEL, NSString body)
{
    composer(self).setBody(std::move(body));
}

bool addAttachmentDataIMP(const id& self, SEL, Bytes data, NSString typeIdentifier, NSString filename)
{
    return composer(self).addAttachmentData(std::move(data), typeIdentifier, filename);
}

} // namespace

Class* MFMessageComposeViewController::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("MFMessageComposeViewController", UIViewController::staticClass());
        using objc::class_addMethod;
        using objc::sel_registerName;
        // The two canSend questions belong to the metaclass, so they can be asked before a sheet
        // is made.
        class_addMethod<bool>(c->metaClass(), sel_registerName("canSendText"), &canSendTextIMP, "c@:");
        class_addMethod<bool>(
            c->metaClass(), sel_registerName("canSendAttachments"), &canSendAttachmentsIMP, "c@:");
        class_addMethod<void, id>(
            c, sel_registerName("setMessageComposeDelegate:"), &setMessageComposeDelegateIMP, "v@:@");
        class_addMethod<void, NSString>(c, sel_registerName("setBody:"), &setBodyIMP, "v@:@");
        class_addMethod<bool, Bytes, NSString, NSString>(c,
            sel_registerName("addAttachmentData:typeIdentifier:filename:"), &addAttachmentDataIMP, "c@:@@@");
        return c;
    }();
    return cls;
}

Ref<MFMessageComposeViewController> MFMessageComposeViewController::create()
{
    return objc::alloc<MFMessageComposeViewController>(staticClass());
}

bool MFMessageComposeViewController::canSendText()
{
    return device::DeviceFacts::canSendText();
}

bool MFMessageComposeViewController::canSendAttachments()
{
    return device::DeviceFacts::canSendAttachments();
}

bool MFMessageComposeViewController::addAttachmentData(
    Bytes data, const NSString& typeIdentifier, const NSString& filename)
{
    // The device fact is asked on each call. On a refusal the list stays as it was and the bytes
    // passed in are dropped.
    if (!canSendAttachments())
        return false;
    m_attachments.push_back({ std::move(data), typeIdentifier, filename });
    return true;
}

bool MFMessageComposeViewController::finish(MessageComposeResult result)
{
    if (m_finished)
        return false;
    // Marked first, so that a finish() made from within the delegate's callback returns false.
    m_finished = true;
    static SEL const didFinish = objc::sel_registerName("messageComposeViewController:didFinishWithResult:");
    id self = shared_from_this();
    id delegate = messageComposeDelegate();
    // The delegate is held weakly and may be gone, or may not implement the method; the sheet
    // counts as finished all the same.
    if (delegate && delegate->respondsToSelector(didFinish))
        objc::msgSend<void(id, std::int32_t)>(delegate, didFinish, self, result);
    return true;
}

} // namespace messageui
