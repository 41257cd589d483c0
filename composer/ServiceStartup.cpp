// The load entry of VelloraComposer and the replacement of SpringBoard's init: the service
// installs itself behind the version gate and, once SpringBoard makes its application
// object, serves the messaging center on the main thread.

#include "composer/ServiceHooks.h"
#include "platform/appsupport/RocketBootstrap.h"
#include "platform/foundation/CoreFoundation.h"
#include "platform/substrate/Substrate.h"
#include "shared/Names.h"

namespace vellora::composer {

using foundation::NSString;
using foundation::PlistValue;
using objc::sel_registerName;

namespace {

objc::TypedIMP<id> s_previousInit = nullptr;
objc::TypedIMP<void> s_previousHandleMenuButtonEvent = nullptr;
objc::Class* s_messagingCenterClass = nullptr;

} // namespace

objc::TypedIMP<void>& previousHandleMenuButtonEvent()
{
    return s_previousHandleMenuButtonEvent;
}

id replacementInit(const id& self, SEL cmd)
{
    if (!s_messagingCenterClass)
        s_messagingCenterClass = objc::objc_getClass("CPDistributedMessagingCenter");
    id center
        = objc::msgSend<id(NSString)>(s_messagingCenterClass, sel_registerName("centerNamed:"), kCenterName);
    appsupport::rocketbootstrap_distributedmessagingcenter_apply(center);
    objc::msgSend<void()>(center, sel_registerName("runServerOnCurrentThread"));
    objc::msgSend<void(NSString, id, SEL)>(center,
        sel_registerName("registerForMessageName:target:selector:"), kPostMessageName, self,
        sel_registerName("handleVelloraMessageNamed:withUserInfo:"));

    // SpringBoard's own init runs last, whatever happened before; its answer is ours.
    return s_previousInit ? s_previousInit(self, cmd) : nullptr;
}

namespace {

__attribute__((constructor)) void loadVelloraComposer()
{
    // Reference counting releases what these steps make as they go: no pool is needed.
    if (foundation::kCFCoreFoundationVersionNumber() < kMinimumCoreFoundationVersion)
        return;

    objc::Class* springBoard = objc::objc_getClass("SpringBoard");
    substrate::MSHookMessageEx<id>(springBoard, sel_registerName("init"), &replacementInit, &s_previousInit);
    substrate::MSHookMessageEx<void>(springBoard, sel_registerName("_handleMenuButtonEvent"),
        &handleMenuButtonEventReplacement, &s_previousHandleMenuButtonEvent);
    objc::class_addMethod<void>(
        springBoard, sel_registerName("dismissVelloraWindow"), &dismissVelloraWindow, "v@:");
    objc::class_addMethod<id, NSString, PlistValue>(springBoard,
        sel_registerName("handleVelloraMessageNamed:withUserInfo:"), &handleVelloraMessageNamedWithUserInfo,
        "@@:@@");
}

} // namespace

} // namespace vellora::composer
