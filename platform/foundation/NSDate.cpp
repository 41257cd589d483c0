/*
 * Takes the current time as seconds since 1970, fractions included, and shifts it to the 2001
 * reference date on either path.
 */
#include "platform/foundation/NSDate.h"

#include "platform/device/Environment.h"

#include <chrono>

namespace foundation {

NSDate NSDate::date()
{
    if (auto fixed = device::Environment::fixedClock())
        return dateWithTimeIntervalSince1970(*fixed);
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return dateWithTimeIntervalSince1970(std::chrono::duration<double>(sinceEpoch).count());
}

} // namespace foundation
