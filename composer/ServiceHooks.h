#pragma once

// What the service puts into SpringBoard's application class at load, and the SpringBoard
// implementations it took over. Everything here runs on the main thread.

#include "platform/foundation/PlistValue.h"
#include "platform/objc/Runtime.h"

namespace vellora::composer {

using objc::id;
using objc::SEL;

// The implementation of -[SpringBoard _handleMenuButtonEvent] in force before the
// service's replacement; null until the load entry has installed it.
objc::TypedIMP<void>& previousHandleMenuButtonEvent();

// Replacement of -[SpringBoard init]: starts the messaging-center server, then runs the
// previous init and answers its result.
id replacementInit(const id& self, SEL cmd);
// Replacement of -[SpringBoard _handleMenuButtonEvent] (the Home button).
void handleMenuButtonEventReplacement(const id& self, SEL cmd);
// -[SpringBoard dismissVelloraWindow], "v@:".
void dismissVelloraWindow(const id& self, SEL cmd);
// -[SpringBoard handleVelloraMessageNamed:withUserInfo:], "@@:@@", as the messaging center
// sends it: the message name (not read) and the share request. Always answers nil.
id handleVelloraMessageNamedWithUserInfo(
    const id& self, SEL cmd, foundation::NSString name, foundation::PlistValue userInfo);

// The handler's work for one share request, received by `app`: drops it while a composer
// is open, else routes it by its service name.
void handleShareRequest(const id& app, const foundation::PlistValue& userInfo);

} // namespace vellora::composer
