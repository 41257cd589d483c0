#include "platform/foundation/NSDateFormatter.h"

#include "platform/device/Environment.h"

#include <limits>
#include <memory>
#include <unicode/udat.h>

namespace foundation {

namespace {

struct DateFormatClose {
    void operator()(UDateFormat* format) const { udat_close(format); }
};

} // namespace

Class* NSDateFormatter::staticClass()
{
    static Class* cls = defineClass("NSDateFormatter", NSObject::staticClass());
    return cls;
}

Ref<NSDateFormatter> NSDateFormatter::create()
{
    auto formatter = objc::alloc<NSDateFormatter>(staticClass());
    formatter->m_locale = device::Environment::locale();
    return formatter;
}

NSString NSDateFormatter::stringFromDate(const NSDate& date) const
{
    const std::u16string& pattern = m_dateFormat.units();
    if (pattern.empty() || pattern.size() > std::size_t(std::numeric_limits<int32_t>::max()))
        return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UDateFormat, DateFormatClose> format(udat_open(UDAT_PATTERN, UDAT_PATTERN,
        m_locale.c_str(), nullptr, -1, pattern.data(), int32_t(pattern.size()), &status));
    if (U_FAILURE(status))
        return {};

    UDate milliseconds = date.timeIntervalSince1970() * 1000.0;
    int32_t needed = udat_format(format.get(), milliseconds, nullptr, 0, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return {};
    std::u16string text(std::size_t(needed), u'\0');
    status = U_ZERO_ERROR;
    udat_format(format.get(), milliseconds, text.data(), needed, nullptr, &status);
    if (U_FAILURE(status))
        return {};
    return NSString(std::move(text));
}

} // namespace foundation
