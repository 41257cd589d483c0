/*
 * Turns a date into text through ICU, whose three date entry points are looked up at run time.
 * Creation copies the device locale into the formatter; each formatting call then opens an ICU
 * formatter for that locale and pattern, measures the text, writes it and closes the formatter.
 * Failure at any stage yields an empty string.
 */
#include "platform/foundation/NSDateFormatter.h"

#include "platform/device/Environment.h"
#include "platform/foundation/internal/LazyLibrary.h"

#include <limits>
#include <memory>
#include <unicode/udat.h>

namespace foundation {

namespace {

// ICU's date formatting lives in its i18n library, which nothing else of the platform
// needs: it is opened on the first date formatted. ICU suffixes its entry points with its
// version ("udat_open_72"); the header's renaming macros spell them.
#define ICU_ENTRY_POINT_NAME(function) ICU_STRINGIFY(function)
// The second macro is needed because # does not expand its argument: the first one lets udat_open
// become its versioned name before it is quoted.
#define ICU_STRINGIFY(text) #text

struct DateFormatting {
    decltype(&udat_open) open = nullptr;
    decltype(&udat_format) format = nullptr;
    decltype(&udat_close) close = nullptr;
};

// Null when the library cannot be opened.
const DateFormatting* dateFormatting()
{
    // Resolved once per process, so a failed lookup is remembered too and not tried again.
    static const DateFormatting s_functions = [] {
        static LazyLibrary s_library("libicui18n.so." U_ICU_VERSION_SHORT);
        DateFormatting functions;
        s_library.resolve(functions.open, ICU_ENTRY_POINT_NAME(udat_open));
        s_library.resolve(functions.format, ICU_ENTRY_POINT_NAME(udat_format));
        s_library.resolve(functions.close, ICU_ENTRY_POINT_NAME(udat_close));
        return functions;
    }();
    return s_functions.open && s_functions.format && s_functions.close ? &s_functions : nullptr;
}

struct DateFormatClose {
    // dateFormatting() is not null here, since a format to close can only come from its open
    // function.
    void operator()(UDateFormat* format) const { dateFormatting()->close(format); }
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
    const DateFormatting* icu = dateFormatting();
    if (!icu)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UDateFormat, DateFormatClose> format(icu->open(UDAT_PATTERN, UDAT_PATTERN,
        m_locale.c_str(), nullptr, -1, pattern.data(), int32_t(pattern.size()), &status));
    if (U_FAILURE(status))
        return {};

    UDate milliseconds = date.timeIntervalSince1970() * 1000.0;
    // This pass only measures: with no buffer ICU reports an overflow, which is the expected
    // outcome, and returns the length.
    int32_t needed = icu->format(format.get(), milliseconds, nullptr, 0, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return {};
    std::u16string text(std::size_t(needed), u'\0');
    status = U_ZERO_ERROR;
    // The buffer has no room for a terminator; ICU flags that with a warning, which U_FAILURE does
    // not count.
    icu->format(format.get(), milliseconds, text.data(), needed, nullptr, &status);
    if (U_FAILURE(status))
        return {};
    return NSString(std::move(text));
}

} // namespace foundation
