#pragma once

// rocketbootstrap: makes a messaging center reachable from every process of the device.
//
// AppSupport is private: the phone's SDK has no header of it, and a tweak finds the class
// "CPDistributedMessagingCenter" by name (objc_getClass) and talks to it by message send:
//   +centerNamed:                               id(NSString)
//   -sendMessageName:userInfo:                  bool(NSString, PlistValue)
//   -runServerOnCurrentThread                   void()
//   -registerForMessageName:target:selector:    void(NSString, id, SEL)
// and a registered selector is sent as id(NSString name, PlistValue userInfo). So this is
// the framework's whole face; the stand-in's center is in internal/.

#include "platform/objc/Runtime.h"

namespace appsupport {

// Marks `center` (a CPDistributedMessagingCenter) as reachable from every process.
void rocketbootstrap_distributedmessagingcenter_apply(const objc::id& center);

} // namespace appsupport
