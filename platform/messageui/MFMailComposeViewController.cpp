#include "platform/messageui/MFMailComposeViewController.h"

#include "platform/device/DeviceFacts.h"

namespace messageui {

namespace {

bool canSendMailIMP(const foundation::id&, foundation::SEL)
{
    return MFMailComposeViewController::canSendMail();
}

} // namespace

Class* MFMailComposeViewController::staticClass()
{
    static Class* cls = [] {
        Class* c
            = foundation::defineClass("MFMailComposeViewController", uikit::UIViewController::staticClass());
        objc::class_addMethod<bool>(
            c->metaClass(), objc::sel_registerName("canSendMail"), &canSendMailIMP, "c@:");
        return c;
    }();
    return cls;
}

bool MFMailComposeViewController::canSendMail()
{
    return device::DeviceFacts::canSendMail();
}

} // namespace messageui
