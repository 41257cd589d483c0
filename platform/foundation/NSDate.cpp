#include "platform/foundation/NSDate.h"

#include "platform/device/Environment.h"

#include <time.h>

namespace foundation {

NSDate NSDate::date()
{
    if (auto fixed = device::Environment::fixedClock())
        return dateWithTimeIntervalSince1970(*fixed);
    // Seconds and nanoseconds apart: system_clock counts nanoseconds in 64 bits, which
    // overflow in the year 2262.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return dateWithTimeIntervalSince1970(double(now.tv_sec) + double(now.tv_nsec) / 1e9);
}

} // namespace foundation
