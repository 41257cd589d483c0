#pragma once

// rocketbootstrap: makes a messaging center reachable from every process of the device.

#include "platform/objc/Runtime.h"

namespace appsupport {

// Marks `center` (a CPDistributedMessagingCenter) as reachable from every process.
void rocketbootstrap_distributedmessagingcenter_apply(const objc::id& center);

} // namespace appsupport
