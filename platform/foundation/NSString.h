#pragma once

// The platform's string: a sequence of UTF-16 code units, like NSString. Lengths, indexes
// and cuts count code units. Character classes (white space, newlines, case folding)
// come from ICU. UTF-8 appears only at I/O edges (fromUTF8, UTF8String).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace foundation {

// A run of code units: where it starts and how many it holds (NSRange).
struct NSRange {
    std::size_t location = 0;
    std::size_t length = 0;
    friend bool operator==(const NSRange&, const NSRange&) = default;
};
// The location of a range that found nothing (NSIntegerMax, as Foundation has it).
inline constexpr std::size_t NSNotFound = std::size_t(INT64_MAX);
inline constexpr NSRange NSMakeRange(std::size_t location, std::size_t length) { return { location, length }; }

// Options of rangeOfString:options:range:.
using NSStringCompareOptions = unsigned;
inline constexpr NSStringCompareOptions NSCaseInsensitiveSearch = 1;
inline constexpr NSStringCompareOptions NSLiteralSearch = 2;

class NSCharacterSet;

class NSString {
public:
    NSString() = default;
    NSString(std::u16string units) : m_units(std::move(units)) {}
    NSString(const char16_t* units) : m_units(units) {}
    NSString(std::u16string_view units) : m_units(units) {}

    // Ill-formed UTF-8 sequences become U+FFFD.
    static NSString fromUTF8(std::string_view utf8);
    // Lone surrogates become U+FFFD.
    std::string UTF8String() const;

    const std::u16string& units() const { return m_units; }
    std::size_t length() const { return m_units.size(); }
    bool isEmpty() const { return m_units.empty(); }
    char16_t characterAtIndex(std::size_t index) const { return m_units[index]; }

    NSString substringToIndex(std::size_t index) const;
    NSString substringFromIndex(std::size_t index) const;
    NSString substringWithRange(std::size_t location, std::size_t length) const;

    bool isEqualToString(const NSString& other) const { return m_units == other.m_units; }
    bool hasPrefix(const NSString& prefix) const;
    bool containsString(const NSString& other) const;

    // Index of the first occurrence of `needle` at or after `from`, or nullopt.
    // caseInsensitive folds case as ICU's simple case folding does.
    std::optional<std::size_t> rangeOfString(const NSString& needle, std::size_t from = 0,
        bool caseInsensitive = false) const;

    // rangeOfString:options:range: the range of the first occurrence of `searchString`
    // within `searchRange` (clamped to the string), or {NSNotFound, 0}; an empty search
    // string is found nowhere. Characters are compared one by one, as NSLiteralSearch
    // compares them, with or without that option. NSCaseInsensitiveSearch compares them
    // with ICU's full case folding, so "STRASSE" is found in "straße" and the range found
    // may be longer or shorter than the search string; a range found always begins and
    // ends between whole characters.
    NSRange rangeOfString(const NSString& searchString, NSStringCompareOptions mask, NSRange searchRange) const;
    // rangeOfCharacterFromSet:options:range: the range of the first character within
    // `searchRange` that is a member of `set` (two units for one outside the BMP), or
    // {NSNotFound, 0}. No option changes what is found.
    NSRange rangeOfCharacterFromSet(const NSCharacterSet& set, NSStringCompareOptions mask, NSRange searchRange) const;

    // Without white space and newline characters at both ends (Unicode White_Space,
    // tab, U+0085, U+2028, U+2029 ...). A string about to go is trimmed where it lies.
    NSString stringByTrimmingWhitespaceAndNewlines() const&;
    NSString stringByTrimmingWhitespaceAndNewlines() &&;
    // Split at every newline character (U+000A-U+000D, U+0085, U+2028, U+2029); each
    // separator ends one component, so "a\r\nb" gives "a", "", "b".
    std::vector<NSString> componentsSeparatedByNewlines() const;
    NSString stringByReplacingOccurrencesOfString(const NSString& target, const NSString& replacement) const;
    NSString stringByAppendingString(const NSString& other) const;

    // The string read as a number, as NSString's intValue and boolValue read it. Both
    // skip white space and newlines at the start and read only ASCII digits.
    // intValue: an optional sign and the decimal digits up to the first other character
    // ("12abc" is 12); 0 when there are none; INT_MAX or INT_MIN past the 32-bit range.
    // boolValue: YES when, after an optional sign and any zeros, the next character is
    // 'Y', 'y', 'T', 't' or a digit 1-9 ("YES", "true", "0012"); NO otherwise ("NO",
    // "0", "-0", "", "x1").
    std::int32_t intValue() const;
    bool boolValue() const;

    // stringWithFormat: "%@" inserts a string unchanged, "%d" a decimal integer, "%%" a
    // percent sign. Arguments are consumed in order; a missing one inserts nothing.
    using FormatArgument = std::variant<NSString, std::int64_t>;
    static NSString stringWithFormat(const NSString& format, const std::vector<FormatArgument>& arguments);

    // Lengths first, then the units as bytes: the standard library's equality of char16_t
    // strings walks their common prefix unit by unit even when the lengths differ.
    friend bool operator==(const NSString& a, const NSString& b)
    {
        return a.m_units.size() == b.m_units.size()
            && std::memcmp(a.m_units.data(), b.m_units.data(), a.m_units.size() * sizeof(char16_t)) == 0;
    }
    friend auto operator<=>(const NSString& a, const NSString& b) { return a.m_units <=> b.m_units; }

private:
    std::u16string m_units;
};

// Character classes of NSCharacterSet.
bool isWhitespaceOrNewline(char32_t c); // whitespaceAndNewlineCharacterSet
bool isNewline(char32_t c);             // newlineCharacterSet

} // namespace foundation
