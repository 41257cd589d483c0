#pragma once

// The Darwin notify center: notifications by name that cross every process of the
// device, with no daemon. Each process observing a name binds one Unix datagram socket
// in <root>/private/var/run/vellora/notify/<name-hash>/<pid>.sock; a post sends one
// datagram to every socket there (removing the sockets of processes that are gone), the
// posting process's own included.
//
// Rules:
// - Observers are added on the main thread; their callbacks run on the main run loop
//   (RunLoop::main()), never inside the post.
// - Deliveries of one name that are pending when the loop gets to them coalesce into one
//   callback per observer; an observer added with ...DeliverImmediately gets one per post.
// - As on the phone, the Darwin center carries no object and no user info: callbacks
//   get null for both.

#include "platform/foundation/NSString.h"
#include "platform/foundation/PlistValue.h"

namespace foundation {

struct CFNotificationCenter;
using CFNotificationCenterRef = CFNotificationCenter*;

using CFNotificationCallback = void (*)(CFNotificationCenterRef center, void* observer, const NSString& name,
    const void* object, const PlistValue* userInfo);

enum CFNotificationSuspensionBehavior : long {
    CFNotificationSuspensionBehaviorDrop = 1,
    CFNotificationSuspensionBehaviorCoalesce = 2,
    CFNotificationSuspensionBehaviorHold = 3,
    CFNotificationSuspensionBehaviorDeliverImmediately = 4,
};

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter();

// `observer` is handed back to the callback as it is; `object` is ignored by the Darwin
// center. Adding the same observer, callback and name again changes nothing.
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
    CFNotificationCallback callBack, const NSString& name, const void* object,
    CFNotificationSuspensionBehavior suspensionBehavior);

// Reaches every observer of `name` in every process of the device. `object`, `userInfo`
// and `deliverImmediately` are ignored by the Darwin center.
void CFNotificationCenterPostNotification(CFNotificationCenterRef center, const NSString& name,
    const void* object, const PlistValue* userInfo, bool deliverImmediately);

} // namespace foundation
