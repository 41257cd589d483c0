#pragma once

// NSDateFormatter: dates as text by an ICU date pattern ("yyyy", "d MMM y" ...), in the
// device's locale and calendar (the device facts' locale, "th_TH@calendar=buddhist" counts
// Buddhist years) and the process's time zone. The locale is taken when the formatter is made.

#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSObject.h"

#include <string>

namespace foundation {

class NSDateFormatter : public NSObject {
public:
    static Class* staticClass();

    // alloc + init: a formatter for the device's current locale, with an empty format.
    static Ref<NSDateFormatter> create();

    void setDateFormat(const NSString& format) { m_dateFormat = format; }
    const NSString& dateFormat() const { return m_dateFormat; }
    const std::string& localeIdentifier() const { return m_locale; }

    // The date in the formatter's format; "" for an empty or malformed format.
    NSString stringFromDate(const NSDate& date) const;

private:
    NSString m_dateFormat;
    std::string m_locale;
};

} // namespace foundation
