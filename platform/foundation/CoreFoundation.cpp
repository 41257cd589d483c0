/*
 * Answers the version from the device environment on each call, storing nothing.
 */
#include "platform/foundation/CoreFoundation.h"

#include "platform/device/Environment.h"

namespace foundation {

double kCFCoreFoundationVersionNumber()
{
    return device::Environment::cfVersion();
}

} // namespace foundation
