#include "platform/appsupport/RocketBootstrap.h"

namespace appsupport {

void rocketbootstrap_distributedmessagingcenter_apply(const objc::id& center)
{
    // No sandbox here: every process of the device can reach every center's socket.
}

} // namespace appsupport
