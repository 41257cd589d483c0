/*
 * Supplies property-list values that easily change when they are written and read back, with the
 * means to compare and print them exactly. exactCases pairs each value with a name and, where XML
 * cannot carry it unchanged, with the value that a read from XML gives instead. everyCase folds
 * that list into one dictionary, so that a single file can exercise it whole. sameBits is the
 * comparison meant for the results, since == on doubles takes 0.0 and -0.0 as equal and NaN as
 * unequal to itself. describe turns a value into text in which such differences can be seen.
 */
#include "tests/support/ExactValues.h"

#include <bit>
#include <cstdio>
#include <limits>

namespace vellora::test {

using namespace foundation;
using namespace std::string_view_literals;

// Builds from the inside out, each round making the value so far the one item of a new array.
// Depth 0 gives the plain integer 7, and depth 2 gives [[7]].
PlistValue nestedArrays(std::size_t depth)
{
    PlistValue value(std::int64_t(7));
    for (std::size_t i = 0; i < depth; ++i)
        value = PlistValue(PlistValue::Array { value });
    return value;
}

// Reals and dates are compared by bit pattern, so -0.0 differs from 0.0 and a NaN matches a NaN
// with the same payload. Containers are walked item by item, because == on the whole would apply
// the looser rule to the reals inside. Two values of different kinds match none of the branches
// and are left to ==.
bool sameBits(const PlistValue& a, const PlistValue& b)
{
    if (a.real() && b.real())
        return std::bit_cast<std::uint64_t>(*a.real()) == std::bit_cast<std::uint64_t>(*b.real());
    if (a.date() && b.date())
        return std::bit_cast<std::uint64_t>(a.date()->secondsSinceReferenceDate)
            == std::bit_cast<std::uint64_t>(b.date()->secondsSinceReferenceDate);
    if (a.array() && b.array()) {
        if (a.array()->size() != b.array()->size())
            return false;
        for (std::size_t i = 0; i < a.array()->size(); ++i)
            if (!sameBits((*a.array())[i], (*b.array())[i]))
                return false;
        return true;
    }
    if (a.dictionary() && b.dictionary()) {
        if (a.dictionary()->size() != b.dictionary()->size())
            return false;
        // The sizes are equal at this point, so finding each key of a in b is enough to show that
        // b has no others.
        for (auto& [key, value] : *a.dictionary()) {
            const PlistValue* other = b.objectForKey(key);
            if (!other || !sameBits(value, *other))
                return false;
        }
        return true;
    }
    return a == b;
}

std::string describe(const PlistValue& value)
{
    char buffer[64];
    // %g keeps six digits, so the bit pattern beside it is what tells close values apart: -0.0
    // prints as real -0 (0x8000000000000000).
    if (auto* real = value.real()) {
        std::snprintf(buffer, sizeof buffer, "real %g (0x%016llx)", *real,
            static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*real)));
        return buffer;
    }
    if (auto* date = value.date()) {
        // 17 significant digits are enough to identify any double, so two different dates do not
        // print alike.
        std::snprintf(buffer, sizeof buffer, "date %.17g", date->secondsSinceReferenceDate);
        return buffer;
    }
    if (auto* integer = value.integer())
        return "integer " + std::to_string(*integer);
    if (auto* big = value.unsignedInteger())
        return "unsigned " + std::to_string(*big);
    if (auto* string = value.string()) {
        std::string text = "string";
        // Printed as UTF-16 units in hex, because U+0000 and lone surrogates could not be seen as
        // text: x, U+0000, y gives "string 0078 0000 0079".
        for (char16_t unit : string->units()) {
            std::snprintf(buffer, sizeof buffer, " %04X", unsigned(unit));
            text += buffer;
        }
        return text;
    }
    if (auto* array = value.array()) {
        std::string text = "[";
        for (auto& item : *array)
            text += describe(item) + ", ";
        return text + "]";
    }
    if (auto* dictionary = value.dictionary()) {
        std::string text = "{";
        for (auto& [key, item] : *dictionary)
            text += describe(PlistValue(key)) + ": " + describe(item) + ", ";
        return text + "}";
    }
    // Reached by kinds without a branch above, such as data, so their contents do not show in a
    // message.
    return "other";
}

// Takes a view, which carries its length, so a U+0000 inside the text is kept. A bare pointer to
// the literal would end at the first one.
NSString units(std::u16string_view text)
{
    return NSString(std::u16string(text));
}


std::vector<ExactCase> exactCases(std::size_t depthLimit)
{
    // About 6311390400 seconds, beyond what a signed 32-bit count can hold in either direction.
    constexpr double twoHundredYears = 200 * 365.2425 * 86400;
    constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    double quietNaN = std::numeric_limits<double>::quiet_NaN();
    // A third member is the value expected from XML. Dates there have whole seconds and round
    // down, so -0.75 becomes -1 and not 0. U+0000 and each lone surrogate become one U+FFFD, and a
    // NaN loses its sign and payload. The literal with the lone high surrogate is split in two
    // because the hex escape would otherwise take in the letters c and d as further digits.
    return {
        { "date 200 years on", PlistDate { twoHundredYears } },
        { "date 200 years before", PlistDate { -twoHundredYears } },
        { "date in 2070", PlistDate { 2177452800.0 } },
        { "date in 1900", PlistDate { -3187296000.0 } },
        { "date with a fraction", PlistDate { 123456.678901 }, PlistDate { 123456 } },
        { "date 200 years before with a fraction", PlistDate { -twoHundredYears - 0.25 },
            PlistDate { -twoHundredYears - 1 } },
        { "date just before the reference date", PlistDate { -0.75 }, PlistDate { -1 } },
        { "string holding U+0000", units(u"x\0y"sv), units(u"x\uFFFDy"sv) },
        { "string of U+0000 only", units(u"\0"sv), units(u"\uFFFD"sv) },
        { "non-ASCII string holding U+0000", units(u"\u00E9\0\u4E2D"sv), units(u"\u00E9\uFFFD\u4E2D"sv) },
        { "key holding U+0000", PlistValue::Dictionary { { units(u"a\0b"sv), 1 }, { u"a", 2 } },
            PlistValue::Dictionary { { units(u"a\uFFFDb"sv), 1 }, { u"a", 2 } } },
        { "lone high surrogate",
            units(u"ab\xD800"
                  u"cd"sv),
            units(u"ab\uFFFDcd"sv) },
        { "lone low surrogate at the end", units(u"ab\xDC00"sv), units(u"ab\uFFFD"sv) },
        { "surrogates in the wrong order", units(u"\xDC00\xD800"sv), units(u"\uFFFD\uFFFD"sv) },
        { "key holding a lone surrogate", PlistValue::Dictionary { { units(u"k\xD800"sv), true } },
            PlistValue::Dictionary { { units(u"k\uFFFD"sv), true } } },
        { "2^63", PlistValue(std::uint64_t(1) << 63) },
        { "2^64-1", PlistValue(max64) },
        { "-2^63", std::numeric_limits<std::int64_t>::min() },
        { "2^63-1", std::numeric_limits<std::int64_t>::max() },
        { "-1", -1 },
        { "2^32", std::int64_t(1) << 32 },
        { "NaN", quietNaN },
        { "NaN with a payload and sign", std::bit_cast<double>(std::uint64_t(0xFFF8000000000123)), quietNaN },
        { "+inf", std::numeric_limits<double>::infinity() },
        { "-inf", -std::numeric_limits<double>::infinity() },
        { "-0.0", -0.0 },
        { "0.0", 0.0 },
        { "smallest denormal", std::numeric_limits<double>::denorm_min() },
        { "largest real", std::numeric_limits<double>::max() },
        { "0.1", 0.1 },
        { "empty data", Bytes {} },
        { "empty string", u"" },
        { "arrays at the depth limit", nestedArrays(depthLimit) },
        { "-0.0 among other reals", PlistValue::Array { 0.0, -0.0, 1.5, -0.0, PlistValue::Array { -0.0 } } },
        { "string that looks like a real", u"<real>0.0</real>" },
    };
}

PlistValue everyCase(bool asReadFromXML, std::size_t depthLimit)
{
    PlistValue::Dictionary dictionary;
    // Takes the XML value where one is wanted and the case has one, and the original otherwise.
    // The names serve as keys, so two cases with one name would leave just the later.
    for (auto& c : exactCases())
        dictionary[NSString::fromUTF8(c.name)] = asReadFromXML && c.fromXML ? *c.fromXML : c.value;
    // Replaces the entry made in the loop, so the key has to match the name in exactCases letter
    // for letter. The dictionary around it is a level of its own, so the arrays go one less deep
    // to keep the whole within the limit. depthLimit must be at least 1, since 0 - 1 wraps round
    // to a huge count.
    dictionary[u"arrays at the depth limit"] = nestedArrays(depthLimit - 1);
    return PlistValue(std::move(dictionary));
}

} // namespace vellora::test
