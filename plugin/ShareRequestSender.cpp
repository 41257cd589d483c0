#include "plugin/ShareRequestSender.h"

#include "platform/appsupport/RocketBootstrap.h"
#include "platform/objc/Runtime.h"
#include "shared/Names.h"

namespace vellora::plugin {

namespace {

// The messaging-center class of the private AppSupport framework, looked up by name on
// first use and kept once found; while it is missing, each request looks again.
objc::Class* messagingCenterClass()
{
    static objc::Class* s_centerClass = nullptr;
    if (!s_centerClass)
        s_centerClass = objc::objc_getClass("CPDistributedMessagingCenter");
    return s_centerClass;
}

} // namespace

void sendShareRequest(foundation::PlistValue::Dictionary request)
{
    objc::Class* centerClass = messagingCenterClass();
    if (!centerClass)
        return;
    objc::id center
        = objc::msgSend<objc::id(NSString)>(centerClass, objc::sel_registerName("centerNamed:"), kCenterName);
    appsupport::rocketbootstrap_distributedmessagingcenter_apply(center);
    // One way: whether the service took it is never asked.
    objc::msgSend<bool(NSString, foundation::PlistValue)>(center,
        objc::sel_registerName("sendMessageName:userInfo:"), kPostMessageName,
        foundation::PlistValue(std::move(request)));
}

} // namespace vellora::plugin
