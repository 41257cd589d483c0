/*
 * Converts, cuts, searches, trims, formats and parses text held as UTF-16 code units, with ICU
 * handling UTF-8 and character properties. Methods that produce a string return a new one and
 * leave the receiver alone, except the trim of an expiring string, which reuses its buffer. Search
 * has two routes: the overload with a start index works here, on code units or simply folded code
 * points, while the overloads with a range pass the units to the functions of NSStringSearch.
 * Trimming and number parsing share one definition of white space.
 */
#include "platform/foundation/NSString.h"

#include "platform/foundation/NSStringSearch.h"

#include <algorithm>
#include <climits>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace foundation {

namespace {

constexpr UChar32 s_replacementCharacter = 0xFFFD;

// Folded text is compared by code point, but callers need code unit indexes, so each entry keeps
// its origin.
struct FoldedUnit {
    UChar32 codePoint;
    std::size_t sourceIndex;
};

// The code points of `units` from `from` on, each folded with ICU's simple case folding
// and remembered with the index of the code unit it started at.
std::vector<FoldedUnit> foldedCodePoints(const std::u16string& units, std::size_t from, bool fold)
{
    std::vector<FoldedUnit> result;
    // The min keeps the subtraction from wrapping when `from` is past the end. Code units are an
    // upper bound, as a surrogate pair gives one entry.
    result.reserve(units.size() - std::min(from, units.size()));
    std::size_t i = from;
    while (i < units.size()) {
        std::size_t start = i;
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        // Simple folding maps one code point to one, so "ß" stays "ß" and does not match "ss"
        // here.
        result.push_back({ fold ? u_foldCase(c, U_FOLD_CASE_DEFAULT) : c, start });
    }
    return result;
}

// The index of the first code unit after the leading white space and newlines.
std::size_t afterLeadingWhitespace(const std::u16string& units)
{
    std::size_t i = 0;
    while (i < units.size()) {
        // A separate cursor, so that `i` still points at the start of the character that ends the
        // loop.
        std::size_t next = i;
        UChar32 c;
        U16_NEXT(units.data(), next, units.size(), c);
        if (!isWhitespaceOrNewline(char32_t(c)))
            break;
        i = next;
    }
    return i;
}

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

bool isNewline(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespaceOrNewline(char32_t c)
{
    return c == '\t' || isNewline(c) || u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE);
}

NSString NSString::fromUTF8(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Each UTF-8 byte gives at most one UTF-16 unit, so the buffer is always big enough;
    // a text mostly outside ASCII moves into a buffer of its own size.
    std::u16string units(utf8.size(), u'\0');
    u_strFromUTF8WithSub(units.data(), int32_t(units.size()), &length, utf8.data(), int32_t(utf8.size()),
        s_replacementCharacter, nullptr, &status);
    if (U_FAILURE(status))
        return {};
    units.resize(std::size_t(length));
    // Shrinks only when over a quarter of the buffer is unused: 300 bytes of three-byte characters
    // give 100 units, and with a capacity of 300 that is below 225.
    if (units.size() < units.capacity() - units.capacity() / 4)
        units.shrink_to_fit();
    return NSString(std::move(units));
}

std::string NSString::UTF8String() const
{
    if (m_units.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // The exact length first (ICU's preflight), so that the string holds its bytes and no
    // more; a lone surrogate becomes U+FFFD in both passes.
    u_strToUTF8WithSub(nullptr, 0, &length, m_units.data(), int32_t(m_units.size()), s_replacementCharacter,
        nullptr, &status);
    // The overflow status is the normal result of measuring without a buffer, so only other
    // failures end the conversion.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return {};
    status = U_ZERO_ERROR;
    std::string utf8(std::size_t(length), '\0');
    u_strToUTF8WithSub(utf8.data(), int32_t(utf8.size()), &length, m_units.data(), int32_t(m_units.size()),
        s_replacementCharacter, nullptr, &status);
    if (U_FAILURE(status))
        return {};
    utf8.resize(std::size_t(length));
    return utf8;
}

// Indexes past the end are clamped: a cut never reads outside the string.
NSString NSString::substringToIndex(std::size_t index) const
{
    return NSString(m_units.substr(0, std::min(index, m_units.size())));
}

NSString NSString::substringFromIndex(std::size_t index) const
{
    return NSString(m_units.substr(std::min(index, m_units.size())));
}

NSString NSString::substringWithRange(std::size_t location, std::size_t length) const
{
    location = std::min(location, m_units.size());
    // Only the location needs clamping: substr throws for a start past the end but cuts an
    // excessive length itself.
    return NSString(m_units.substr(location, length));
}

bool NSString::hasPrefix(const NSString& prefix) const
{
    // An empty prefix counts as no prefix, whereas starts_with alone would answer true.
    return !prefix.isEmpty() && m_units.starts_with(prefix.m_units);
}

bool NSString::containsString(const NSString& other) const
{
    return rangeOfString(other).has_value();
}

std::optional<std::size_t> NSString::rangeOfString(
    const NSString& needle, std::size_t from, bool caseInsensitive) const
{
    if (needle.isEmpty() || from >= m_units.size())
        return std::nullopt;
    if (!caseInsensitive) {
        std::size_t found = m_units.find(needle.m_units, from);
        if (found == std::u16string::npos)
            return std::nullopt;
        return found;
    }
    // Folds the whole rest of the text and the needle on every call, so its cost does not shrink
    // when the match comes early.
    auto haystack = foldedCodePoints(m_units, from, true);
    auto pattern = foldedCodePoints(needle.m_units, 0, true);
    auto sameCodePoint = [](const FoldedUnit& a, const FoldedUnit& b) { return a.codePoint == b.codePoint; };
    auto found = std::search(haystack.begin(), haystack.end(), pattern.begin(), pattern.end(), sameCodePoint);
    if (found == haystack.end())
        return std::nullopt;
    // Translates back to a code unit index: for "a" in "😀A" the match is entry 1, but its source
    // index is 2.
    return found->sourceIndex;
}

NSRange NSString::rangeOfString(const NSString& searchString, NSStringCompareOptions mask, NSRange searchRange) const
{
    return rangeOfStringInText(m_units, searchString.m_units, mask, searchRange);
}

NSRange NSString::rangeOfCharacterFromSet(
    const NSCharacterSet& set, NSStringCompareOptions, NSRange searchRange) const
{
    return rangeOfCharacterFromSetInText(m_units, set, searchRange);
}

namespace {

// Where `units` begin and end without white space and newlines at either end.
std::pair<std::size_t, std::size_t> trimmedRange(const std::u16string& units)
{
    std::size_t start = 0;
    std::size_t end = units.size();
    while (start < end) {
        std::size_t next = start;
        UChar32 c;
        U16_NEXT(units.data(), next, end, c);
        if (!isWhitespaceOrNewline(char32_t(c)))
            break;
        start = next;
    }
    // Stops at `start`, so text that is all white space gives an empty range at its end instead of
    // being walked twice.
    while (end > start) {
        std::size_t previous = end;
        UChar32 c;
        U16_PREV(units.data(), start, previous, c);
        if (!isWhitespaceOrNewline(char32_t(c)))
            break;
        end = previous;
    }
    return { start, end };
}

} // namespace

NSString NSString::stringByTrimmingWhitespaceAndNewlines() const&
{
    auto [start, end] = trimmedRange(m_units);
    return NSString(m_units.substr(start, end - start));
}

NSString NSString::stringByTrimmingWhitespaceAndNewlines() &&
{
    auto [start, end] = trimmedRange(m_units);
    // The tail goes first, because erasing the front would shift `end`: "  ab " has the range 2 to
    // 4, cut to "  ab" and then to "ab".
    m_units.erase(end);
    m_units.erase(0, start);
    return NSString(std::move(m_units));
}

std::vector<NSString> NSString::componentsSeparatedByNewlines() const
{
    // Newline characters are all in the BMP and never surrogates, so code units suffice.
    std::vector<NSString> components;
    std::size_t start = 0;
    for (std::size_t i = 0; i < m_units.size(); ++i) {
        if (isNewline(m_units[i])) {
            components.push_back(substringWithRange(start, i - start));
            start = i + 1;
        }
    }
    // Added even when empty: text ending in a newline yields a last empty component, and an empty
    // string yields one component, not none.
    components.push_back(substringFromIndex(start));
    return components;
}

NSString NSString::stringByReplacingOccurrencesOfString(
    const NSString& target, const NSString& replacement) const
{
    // An empty target would be found at every position without moving `start`, and the loop would
    // not end.
    if (target.isEmpty())
        return *this;
    std::u16string result;
    std::size_t start = 0;
    for (;;) {
        std::size_t found = m_units.find(target.m_units, start);
        if (found == std::u16string::npos)
            break;
        result.append(m_units, start, found - start);
        result.append(replacement.m_units);
        // Continues behind the match in the source, so inserted text is not searched again and
        // matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
        start = found + target.length();
    }
    result.append(m_units, start);
    return NSString(std::move(result));
}

NSString NSString::stringByAppendingString(const NSString& other) const
{
    return NSString(m_units + other.m_units);
}

NSString NSString::stringWithFormat(const NSString& format, const std::vector<FormatArgument>& arguments)
{
    // The type held by the argument decides how it is written, not the directive: "%d" given a
    // string inserts that string.
    auto textOf = [](const FormatArgument& argument) {
        if (auto* string = std::get_if<NSString>(&argument))
            return string->m_units;
        std::string decimal = std::to_string(std::get<std::int64_t>(argument));
        return std::u16string(decimal.begin(), decimal.end());
    };

    const std::u16string& units = format.m_units;
    std::u16string result;
    std::size_t nextArgument = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t c = units[i];
        char16_t directive = i + 1 < units.size() ? units[i + 1] : u'\0';
        // An unknown directive or a final percent sign is copied as it stands; the unit after it
        // gets its own turn in the loop.
        if (c != u'%' || (directive != u'@' && directive != u'd' && directive != u'%')) {
            result.push_back(c);
            continue;
        }
        // Steps over the directive unit; the loop's own increment passes only one of the two.
        ++i;
        if (directive == u'%') {
            result.push_back(u'%');
            continue;
        }
        if (nextArgument < arguments.size())
            result.append(textOf(arguments[nextArgument++]));
    }
    return NSString(std::move(result));
}

std::int32_t NSString::intValue() const
{
    std::size_t i = afterLeadingWhitespace(m_units);
    bool negative = false;
    if (i < m_units.size() && (m_units[i] == u'+' || m_units[i] == u'-'))
        negative = m_units[i++] == u'-';
    // Counted as a negative magnitude, which reaches INT_MIN without overflowing.
    std::int64_t value = 0;
    constexpr std::int64_t kFloor = std::int64_t(INT32_MIN);
    for (; i < m_units.size() && isDigit(m_units[i]); ++i) {
        value = value * 10 - (m_units[i] - u'0');
        // Leaving as soon as the 32-bit range is passed also keeps `value` from overflowing 64
        // bits on long digit runs.
        if (value < kFloor)
            return negative ? INT32_MIN : INT32_MAX;
    }
    if (negative)
        return std::int32_t(value);
    // The positive range is one shorter: "2147483648" reaches the floor without going below it,
    // passes the loop, and is capped to INT32_MAX here.
    return value < -std::int64_t(INT32_MAX) ? INT32_MAX : std::int32_t(-value);
}

bool NSString::boolValue() const
{
    std::size_t i = afterLeadingWhitespace(m_units);
    if (i < m_units.size() && (m_units[i] == u'+' || m_units[i] == u'-'))
        ++i;
    while (i < m_units.size() && m_units[i] == u'0')
        ++i;
    // Reached by empty text, a lone sign or nothing but zeros; the check also guards the read
    // below.
    if (i == m_units.size())
        return false;
    char16_t c = m_units[i];
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

} // namespace foundation
