#include "platform/messageui/MFMessageComposeViewController.h"

#include "platform/device/DeviceFacts.h"

namespace messageui {

namespace {

bool canSendTextIMP(const foundation::id&, foundation::SEL)
{
    return MFMessageComposeViewController::canSendText();
}

bool canSendAttachmentsIMP(const foundation::id&, foundation::SEL)
{
    return MFMessageComposeViewController::canSendAttachments();
}

} // namespace

Class* MFMessageComposeViewController::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass(
            "MFMessageComposeViewController", uikit::UIViewController::staticClass());
        objc::class_addMethod<bool>(
            c->metaClass(), objc::sel_registerName("canSendText"), &canSendTextIMP, "c@:");
        objc::class_addMethod<bool>(
            c->metaClass(), objc::sel_registerName("canSendAttachments"), &canSendAttachmentsIMP, "c@:");
        return c;
    }();
    return cls;
}

bool MFMessageComposeViewController::canSendText()
{
    return device::DeviceFacts::canSendText();
}
bool MFMessageComposeViewController::canSendAttachments()
{
    return device::DeviceFacts::canSendAttachments();
}

} // namespace messageui
