#pragma once

// NSDate: a point in time, seconds since the reference date 2001-01-01 00:00:00 UTC.
// date() reads the device clock: the fixed time of the device facts when one is set,
// else the system clock.

#include "platform/foundation/PlistValue.h"

namespace foundation {

class NSDate {
public:
    // Seconds between 1970-01-01 and 2001-01-01 (NSTimeIntervalSince1970).
    static constexpr double timeIntervalBetween1970AndReferenceDate = 978307200.0;

    NSDate() = default;

    // The current date and time on the device clock.
    static NSDate date();
    static NSDate dateWithTimeIntervalSince1970(double seconds)
    {
        return NSDate(seconds - timeIntervalBetween1970AndReferenceDate);
    }
    static NSDate dateWithTimeIntervalSinceReferenceDate(double seconds) { return NSDate(seconds); }
    static NSDate fromPlistDate(const PlistDate& date) { return NSDate(date.secondsSinceReferenceDate); }

    double timeIntervalSinceReferenceDate() const { return m_sinceReferenceDate; }
    double timeIntervalSince1970() const
    {
        return m_sinceReferenceDate + timeIntervalBetween1970AndReferenceDate;
    }
    PlistDate plistDate() const { return PlistDate { m_sinceReferenceDate }; }

    friend bool operator==(const NSDate&, const NSDate&) = default;
    friend auto operator<=>(const NSDate&, const NSDate&) = default;

private:
    explicit NSDate(double sinceReferenceDate)
        : m_sinceReferenceDate(sinceReferenceDate)
    {
    }

    double m_sinceReferenceDate = 0;
};

} // namespace foundation
