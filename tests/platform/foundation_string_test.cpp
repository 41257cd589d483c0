/*
 * Checks NSString's conversions, slicing, trimming, splitting, formatting and number parsing
 * through small tables of inputs and expected results, then the range searches that run on a
 * chosen SearchKernel. The search tests put each table case at several offsets and run it through
 * each kernel. For string searches, a slow search built on ICU folding gives a second answer. That
 * search is held to the same table first, and the random test then uses it as the only source of
 * expected results. Ranges are compared as text, so a failure shows both sides in readable form.
 */
#include "platform/foundation/NSString.h"
#include "platform/foundation/NSStringSearch.h"

#include <gtest/gtest.h>
#include <random>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

using foundation::NSCharacterSet;
using foundation::NSRange;
using foundation::NSString;
using foundation::SearchKernel;

namespace {

std::string utf8(const NSString& s)
{
    return s.UTF8String();
}

TEST(NSStringTest, UTF8RoundTripCountsUTF16Units)
{
    // The emoji is one character but a surrogate pair in UTF-16, so the length is 1 + 1 + 1 + 2 =
    // 5.
    NSString s = NSString::fromUTF8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"); // a é 中 😀
    EXPECT_EQ(s.length(), 5u);
    EXPECT_EQ(s.units(), std::u16string(u"a\u00E9\u4E2D\U0001F600"));
    EXPECT_EQ(utf8(s), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(NSStringTest, IllFormedInputBecomesReplacementCharacter)
{
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(NSString::fromUTF8("a\xFF"
                                 "b")
                  .units(),
        std::u16string(u"a\uFFFDb"));
    // A three-byte sequence cut off after two bytes gives one replacement character, not one for
    // each byte.
    EXPECT_EQ(NSString::fromUTF8("\xE4\xB8").units(), std::u16string(u"\uFFFD"));
    std::u16string loneSurrogate = u"x";
    loneSurrogate.push_back(char16_t(0xD800));
    EXPECT_EQ(utf8(NSString(loneSurrogate)), "x\xEF\xBF\xBD");
    EXPECT_EQ(utf8(NSString::fromUTF8("")), "");
    // Lone surrogates of either kind, at the ends and beside a pair, and a pair cut in two.
    const std::u16string units = u"\xDC00" u"a\xD83D\xDE00\xD83D\xD83D\xDE00\xDE00\x7F\x80\u07FF\u0800\uFFFF\xD800";
    // In D83D D83D DE00 the first lead has no trail of its own and becomes EF BF BD, while the
    // second still pairs up into the emoji. The tail walks over the length steps of UTF-8: 7F
    // takes one byte, 80 and 7FF take two, 800 and FFFF take three.
    const std::string expected = "\xEF\xBF\xBD" "a" "\xF0\x9F\x98\x80" "\xEF\xBF\xBD" "\xF0\x9F\x98\x80"
                                 "\xEF\xBF\xBD" "\x7F" "\xC2\x80" "\xDF\xBF" "\xE0\xA0\x80" "\xEF\xBF\xBF"
                                 "\xEF\xBF\xBD";
    EXPECT_EQ(utf8(NSString(units)), expected);
}

TEST(NSStringTest, SubstringsClampToTheString)
{
    NSString s(u"hello");
    EXPECT_EQ(s.substringToIndex(2), NSString(u"he"));
    EXPECT_EQ(s.substringFromIndex(3), NSString(u"lo"));
    EXPECT_EQ(s.substringWithRange(1, 3), NSString(u"ell"));
    // Indexes past the end are cut back instead of failing. In the last case only one unit is left
    // after index 4, so a length of 99 yields "o".
    EXPECT_EQ(s.substringToIndex(99), s);
    EXPECT_EQ(s.substringFromIndex(99), NSString());
    EXPECT_EQ(s.substringWithRange(4, 99), NSString(u"o"));
}

TEST(NSStringTest, PrefixAndContains)
{
    NSString s(u"x-apple-msg-load://1");
    EXPECT_TRUE(s.hasPrefix(u"x-apple-msg-load"));
    EXPECT_FALSE(s.hasPrefix(u"X-apple"));
    // An empty prefix does not match, unlike starts_with in the standard library. The empty search
    // string below follows the same rule.
    EXPECT_FALSE(s.hasPrefix(NSString()));
    EXPECT_TRUE(s.containsString(u"://"));
    EXPECT_FALSE(s.containsString(u":///"));
    EXPECT_FALSE(s.containsString(NSString()));
}

TEST(NSStringTest, RangeOfString)
{
    struct Case {
        const char* haystack;
        const char* needle;
        // Start and result count UTF-16 units, so the Deseret letter behind the emoji is found at
        // 2, not 1. A start equal to the length, as with "abc" and 3, finds nothing.
        std::size_t from;
        // This overload folds one character to one character. The overload that takes options and
        // a range folds fully, and there ß does match SS.
        bool caseInsensitive;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        { "abcabc", "bc", 0, false, 1 },
        { "abcabc", "bc", 2, false, 4 },
        { "abcabc", "BC", 0, false, std::nullopt },
        { "abcabc", "BC", 0, true, 1 },
        { "<A HREF=x>", "href", 0, true, 3 },
        { "Stra\xC3\x9F"
          "e",
            "STRASSE", 0, true, std::nullopt }, // simple folding: ß stays ß
        { "\xCE\xA3\xCE\xB1", "\xCF\x83", 0, true, 0 }, // Σ folds to σ
        { "\xF0\x9F\x98\x80"
          "\xF0\x90\x90\x80",
            "\xF0\x90\x90\xA8", 0, true, 2 }, // Deseret 𐐀 ~ 𐐨
        { "abc", "", 0, true, std::nullopt },
        { "abc", "c", 3, true, std::nullopt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
        EXPECT_EQ(NSString::fromUTF8(c.haystack)
                      .rangeOfString(NSString::fromUTF8(c.needle), c.from, c.caseInsensitive),
            c.expected);
    }
}

TEST(NSStringTest, TrimmingWhitespaceAndNewlines)
{
    struct Case {
        std::u16string input;
        std::u16string expected;
    };
    const Case cases[] = {
        { u"  hi  ", u"hi" },
        { u"\t\r\n hi there \u2028\u2029\u0085", u"hi there" },
        { u"\u00A0\u3000\u2003x\u202F", u"x" },
        { u"\u200Bx", u"\u200Bx" }, // zero-width space is no white space
        { u" \n\t ", u"" },
        { u"", u"" },
        { u"a\nb", u"a\nb" },
        { u"\U0001F600 \U0001F600 ", u"\U0001F600 \U0001F600" },
        { u" \xD800", u"\xD800" }, // a lone surrogate is no white space
    };
    for (auto& c : cases) {
        SCOPED_TRACE(utf8(NSString(c.input)));
        // The const string must survive the call, so it is compared with its input afterwards. The
        // moved one below may give up its contents and is not read again.
        const NSString kept(c.input);
        EXPECT_EQ(kept.stringByTrimmingWhitespaceAndNewlines().units(), c.expected);
        EXPECT_EQ(kept.units(), c.input) << "a string that stays is not changed";
        NSString going(c.input);
        EXPECT_EQ(std::move(going).stringByTrimmingWhitespaceAndNewlines().units(), c.expected)
            << "trimmed where it lies";
    }
}

TEST(NSStringTest, SplittingAtNewlines)
{
    struct Case {
        std::u16string input;
        // Each newline character separates on its own, so n of them give n + 1 pieces. \r\n counts
        // as two and leaves an empty piece between them, a newline at either end leaves an empty
        // piece there, and empty input gives one empty piece.
        std::vector<std::u16string> expected;
    };
    const Case cases[] = {
        { u"a\nb", { u"a", u"b" } },
        { u"a\r\nb", { u"a", u"", u"b" } },
        { u"a\n\nb", { u"a", u"", u"b" } },
        { u"\u2028a\u2029b\u0085c\x0B"
          u"d\x0C",
            { u"", u"a", u"b", u"c", u"d", u"" } },
        { u"one", { u"one" } },
        { u"", { u"" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(utf8(NSString(c.input)));
        std::vector<std::u16string> actual;
        // Before C++23 the temporary NSString is destroyed before the loop body runs, so the
        // pieces returned must not point into it.
        for (auto& line : NSString(c.input).componentsSeparatedByNewlines())
            actual.push_back(line.units());
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(NSStringTest, ReplacingOccurrences)
{
    // Inserted text is not searched again; otherwise the & in &amp; would be replaced without end.
    EXPECT_EQ(
        NSString(u"a&b&c").stringByReplacingOccurrencesOfString(u"&", u"&amp;"), NSString(u"a&amp;b&amp;c"));
    // Matches are taken from the left and do not overlap: units 0 and 1 become b, and the single a
    // left over stays.
    EXPECT_EQ(NSString(u"aaa").stringByReplacingOccurrencesOfString(u"aa", u"b"), NSString(u"ba"));
    // An empty search string matches nowhere, so the text comes back unchanged.
    EXPECT_EQ(NSString(u"abc").stringByReplacingOccurrencesOfString(u"", u"x"), NSString(u"abc"));
    EXPECT_EQ(NSString(u"abc").stringByReplacingOccurrencesOfString(u"b", u""), NSString(u"ac"));
    EXPECT_EQ(NSString(u"ab").stringByAppendingString(u"cd"), NSString(u"abcd"));
}

TEST(NSStringTest, StringWithFormat)
{
    using Args = std::vector<NSString::FormatArgument>;
    struct Case {
        std::u16string format;
        // Arguments are used up in order by %@ and %d, while %% takes none: in "100%% %@" the only
        // argument still goes to %@. A lone % at the end and the unsupported %x are copied as they
        // stand.
        Args arguments;
        std::u16string expected;
    };
    const Case cases[] = {
        { u"%@", { NSString(u"x%dy") }, u"x%dy" }, // inserted text is never read as a format
        { u"%@\n%@", { NSString(u"a"), NSString(u"b") }, u"a\nb" },
        { u"image%d.png", { std::int64_t(12) }, u"image12.png" },
        { u"%d", { std::int64_t(-2147483648LL) }, u"-2147483648" },
        { u"100%% %@", { NSString(u"sure") }, u"100% sure" },
        { u"%@<br><a href=\"%@\">%@</a>", { NSString(u"c"), NSString(u"u"), NSString(u"u") },
            u"c<br><a href=\"u\">u</a>" },
        { u"%@  ", { NSString(u"t") }, u"t  " },
        { u"%@%@", { NSString(u"only") }, u"only" }, // a missing argument inserts nothing
        { u"50%", {}, u"50%" },
        { u"%x", {}, u"%x" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(utf8(NSString(c.format)));
        EXPECT_EQ(NSString::stringWithFormat(c.format, c.arguments).units(), c.expected);
    }
}

TEST(NSStringTest, CharacterClasses)
{
    for (char32_t c : { U' ', U'\t', U'\n', U'\r', U'\u0085', U'\u00A0', U'\u2028', U'\u2029', U'\u3000' })
        EXPECT_TRUE(foundation::isWhitespaceOrNewline(c)) << std::hex << std::uint32_t(c);
    // Neither U+200B nor U+FEFF has the Unicode White_Space property, though both are invisible.
    for (char32_t c : { U'a', U'\u200B', U'\uFEFF', U'_' })
        EXPECT_FALSE(foundation::isWhitespaceOrNewline(c)) << std::hex << std::uint32_t(c);
    for (char32_t c : { U'\n', U'\r', U'\x0B', U'\x0C', U'\u0085', U'\u2028', U'\u2029' })
        EXPECT_TRUE(foundation::isNewline(c)) << std::hex << std::uint32_t(c);
    // These three pass the white space check above but end no line, so the two classes cannot
    // stand in for each other.
    for (char32_t c : { U' ', U'\t', U'\u00A0' })
        EXPECT_FALSE(foundation::isNewline(c)) << std::hex << std::uint32_t(c);
}


TEST(NSStringTest, IntValueAndBoolValueReadTheStartOfTheStringAsANumber)
{
    struct Case {
        const char16_t* text;
        // Leading white space is skipped, then one sign at most is read, then ASCII digits up to
        // the first other character: "12abc" gives 12, "+-1" gives 0. Values outside 32 bits are
        // clamped, not wrapped: 4294967296 is 2^32 and would wrap to 0, but 2147483647 is
        // expected. Leading zeros do not count towards overflow, so the long "-00…01" is still -1.
        std::int32_t intValue;
        // This is not simply intValue() != 0: "YES" and "true" are true although their number is
        // 0. "0.5" is false, since reading stops at the point.
        bool boolValue;
    };
    const Case cases[] = {
        { u"0", 0, false },
        { u"1", 1, true },
        { u"12abc", 12, true },
        { u"  \t\n-7", -7, true },
        { u"+42", 42, true },
        { u"-0", 0, false },
        { u"007", 7, true },
        { u"+000", 0, false },
        { u"", 0, false },
        { u"   ", 0, false },
        { u"-", 0, false },
        { u"+-1", 0, false },
        { u"abc", 0, false },
        { u"NO", 0, false },
        { u"no", 0, false },
        { u"YES", 0, true },
        { u"yes", 0, true },
        { u"true", 0, true },
        { u"True", 0, true },
        { u"false", 0, false },
        { u"\u00A0\u20035", 5, true }, // Unicode spaces are skipped too
        { u"\u0665", 0, false }, // only ASCII digits count
        { u"1.9", 1, true },
        { u"0.5", 0, false },
        { u"0x10", 0, false },
        { u"2147483647", 2147483647, true },
        { u"2147483648", 2147483647, true },
        { u"4294967296", 2147483647, true },
        { u"-2147483648", -2147483647 - 1, true },
        { u"-2147483649", -2147483647 - 1, true },
        { u"99999999999999999999999", 2147483647, true },
        { u"-00000000000000000000001", -1, true },
    };
    for (const auto& testCase : cases) {
        NSString text(testCase.text);
        SCOPED_TRACE("\"" + text.UTF8String() + "\"");
        EXPECT_EQ(text.intValue(), testCase.intValue);
        EXPECT_EQ(text.boolValue(), testCase.boolValue);
    }
}

// ---- rangeOfString:options:range: and rangeOfCharacterFromSet:options:range: ---------------

constexpr foundation::NSStringCompareOptions kCaseInsensitive = foundation::NSCaseInsensitiveSearch;
constexpr foundation::NSStringCompareOptions kLiteral = foundation::NSLiteralSearch;
// Only the location marks a failed search. describe() and behind() look at nothing else, so the
// length here is never compared.
constexpr NSRange kNotFound { foundation::NSNotFound, 0 };
// The search tests loop over this list and expect the same answer from each entry. A new kernel
// has to be added here to be tested, and to kernelName(), which reports anything it does not know
// as scalar.
constexpr SearchKernel kKernels[] = { SearchKernel::wide, SearchKernel::vector, SearchKernel::scalar };

std::string kernelName(SearchKernel kernel)
{
    return kernel == SearchKernel::wide ? " (wide)" : kernel == SearchKernel::vector ? " (vector)" : " (scalar)";
}

std::u16string foldedByICU(std::u16string_view units)
{
    // Full case folding turns one unit into three at most, so this buffer is large enough for a
    // single call, and the + 1 leaves room for the terminator. "Straße" has 6 units, gets 19 and
    // uses 7 for "strasse".
    std::u16string folded(units.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    // The default option leaves out the Turkic mappings, so İ folds to i followed by U+0307. That
    // is why a search for a plain i must not find it.
    int32_t length = u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), int32_t(folded.size()),
        reinterpret_cast<const UChar*>(units.data()), int32_t(units.size()), U_FOLD_CASE_DEFAULT, &status);
    folded.resize(std::size_t(length));
    return folded;
}

bool betweenCharacters(std::u16string_view text, std::size_t at)
{
    // Only the gap between a lead and its trail counts as inside a character. The tests for both
    // ends come first and keep the two index reads within the text.
    return at == 0 || at >= text.size() || !(U16_IS_LEAD(text[at - 1]) && U16_IS_TRAIL(text[at]));
}

// The slow reference: every range of whole characters within the search range, folded as
// a whole by ICU, against the folded search string; the first that matches.
NSRange referenceRange(std::u16string_view text, std::u16string_view needle,
    foundation::NSStringCompareOptions mask, NSRange range)
{
    const std::size_t location = std::min(range.location, text.size());
    // The location is clamped first so that the subtraction cannot go below zero, and the length
    // is cut to what remains so that the sum cannot overflow. For six units, {2, 1000} gives
    // location 2 and end 6.
    const std::size_t end = location + std::min(range.length, text.size() - location);
    if (needle.empty())
        return kNotFound;
    if (!(mask & foundation::NSCaseInsensitiveSearch)) {
        // Cutting only the tail keeps positions relative to the whole text while still stopping a
        // match from crossing the end of the range. Units are compared one by one here, so half of
        // a surrogate pair can be found.
        std::size_t found = text.substr(0, end).find(needle, location);
        return found == std::u16string_view::npos ? kNotFound : NSRange { found, needle.size() };
    }
    const std::u16string folded = foldedByICU(needle);
    for (std::size_t start = location; start < end; ++start) {
        // A start inside a pair is skipped, except at the first unit of the range. A range that
        // cuts a pair there leaves the half as a character of its own, and the check on stop
        // treats the end of the range likewise.
        if (start > location && !betweenCharacters(text, start))
            continue;
        for (std::size_t stop = start + 1; stop <= end; ++stop) {
            if (stop < end && !betweenCharacters(text, stop))
                continue;
            // The candidate is folded whole, so the range returned has the length of the original
            // text, and a character that folds to several units matches entirely or not at all.
            const std::u16string candidate = foldedByICU(text.substr(start, stop - start));
            if (candidate == folded)
                return { start, stop - start };
            // Adding characters never shortens the folded text, so no later stop can match, but
            // the next start still can. For "sß" and "ss", start 0 gives "s", then "sss", and
            // breaks off; start 1 gives "ss" and returns {1, 1}.
            if (candidate.size() > folded.size())
                break;
        }
    }
    return kNotFound;
}

std::string describe(NSRange r)
{
    return r.location == foundation::NSNotFound ? "not found"
                                                 : "{" + std::to_string(r.location) + ", " + std::to_string(r.length) + "}";
}

// A case behind `shift` units of other text: its range and what it finds move with it.
struct Shifted {
    std::u16string text;
    NSRange range;
    NSRange expected;
};

Shifted behind(std::size_t shift, const char16_t* text, NSRange range, NSRange expected)
{
    // The not-found marker must stay as it is, since adding to it would turn it into some other
    // location. The search range moves too, so the filler lies outside it: with a shift of 37, {2,
    // 4} becomes {39, 4} and a match at {4, 2} becomes {41, 2}.
    if (expected.location != foundation::NSNotFound)
        expected.location += shift;
    return { std::u16string(shift, u'x') + text, { range.location + shift, range.length }, expected };
}

TEST(NSStringSearchTest, RangeOfStringAsFoundationFindsIt)
{
    struct Case {
        const char16_t* text;
        const char16_t* searchString;
        foundation::NSStringCompareOptions mask;
        NSRange range;
        // The length is counted in the searched text and may differ from that of the search
        // string: STRASSE has 7 units but covers the 6 of "Straße", and FILE covers 3 when the
        // text holds the ligature.
        NSRange expected;
    };
    // Longer than any text in the table, so the cases that use it also rely on the range being
    // clamped.
    const NSRange all { 0, 1000 };
    const Case cases[] = {
        { u"abcabc", u"bc", kLiteral, all, { 1, 2 } },
        { u"abcabc", u"bc", kLiteral, { 2, 4 }, { 4, 2 } },
        { u"abcabc", u"BC", kLiteral, all, kNotFound },
        { u"abcabc", u"BC", kCaseInsensitive, all, { 1, 2 } },
        { u"abcabc", u"BC", 0, all, kNotFound },
        { u"abc", u"bc", kCaseInsensitive, { 0, 2 }, kNotFound }, // the range bounds the match
        { u"abc", u"", kCaseInsensitive, all, kNotFound },
        { u"abc", u"c", kCaseInsensitive, { 3, 5 }, kNotFound },
        { u"<A HREF=x>", u"href", kCaseInsensitive, all, { 3, 4 } },
        { u"<IMG SRC=x>", u"<img", kCaseInsensitive | kLiteral, all, { 0, 4 } },
        { u"Stra\u00DFe", u"STRASSE", kCaseInsensitive, all, { 0, 6 } }, // full folding: ß is ss
        { u"STRASSE", u"stra\u00DFe", kCaseInsensitive, all, { 0, 7 } },
        { u"\u00DF", u"s", kCaseInsensitive, all, kNotFound }, // never half a character
        { u"s\u00DF", u"ss", kCaseInsensitive, all, { 1, 1 } },
        { u"\u1E9E", u"SS", kCaseInsensitive, all, { 0, 1 } },
        { u"<img \u017Frc=", u"SRC", kCaseInsensitive, all, { 5, 3 } }, // long s
        { u"s\u017F", u"SS", kCaseInsensitive, all, { 0, 2 } },
        { u"\u212A", u"k", kCaseInsensitive, all, { 0, 1 } }, // Kelvin sign
        { u"\uFB01le", u"FILE", kCaseInsensitive, all, { 0, 3 } }, // fi ligature
        { u"\u0130", u"i", kCaseInsensitive, all, kNotFound }, // İ folds to i and a dot
        { u"\u0130", u"i\u0307", kCaseInsensitive, all, { 0, 1 } },
        { u"\u03A3\u03B1\u03C2", u"\u03C3\u03B1\u03A3", kCaseInsensitive, all, { 0, 3 } }, // Σ σ ς
        { u"\U0001F600\U00010400", u"\U00010428", kCaseInsensitive, all, { 2, 2 } }, // Deseret
        { u"\U00010400", u"\xDC00", kCaseInsensitive, all, kNotFound }, // no match inside a pair
        { u"\U00010400", u"\xDC00", kLiteral, all, { 1, 1 } }, // a literal search compares units
        { u"caf\u00C9 caf\u00E9", u"CAF\u00C9", kCaseInsensitive, { 1, 20 }, { 5, 4 } },
        { u"\u00E9", u"e\u0301", kCaseInsensitive, all, kNotFound }, // characters, not their forms
    };
    for (const Case& c : cases) {
        for (SearchKernel kernel : kKernels) {
            // Alone, and behind a long run of text, so the wide steps meet it too.
            for (std::size_t shift : { 0, 37 }) {
                const auto [text, range, expected] = behind(shift, c.text, c.range, c.expected);
                SCOPED_TRACE(NSString(text).UTF8String() + " / " + NSString(c.searchString).UTF8String()
                    + kernelName(kernel));
                EXPECT_EQ(describe(foundation::rangeOfStringInText(text, c.searchString, c.mask, range, kernel)),
                    describe(expected));
                // Holding the reference to the hand-written answers as well is what lets the
                // random test below trust it alone.
                EXPECT_EQ(describe(referenceRange(text, c.searchString, c.mask, range)), describe(expected));
            }
        }
    }
    // The member function is given no kernel. The h is at index 4, and the match ends exactly
    // where the range does, at 8.
    EXPECT_EQ(describe(NSString(u"x<A hReF").rangeOfString(u"href", kCaseInsensitive, { 0, 8 })), "{4, 4}");
}

// Random texts over the characters case folding treats specially, against the reference.
TEST(NSStringSearchTest, EveryKernelAgreesWithTheReferenceOnRandomText)
{
    // The entries are strings because some characters take two units. The single halves D801 and
    // DC00 can land side by side and then form U+10400, so pairs also arise across separate picks.
    const std::u16string alphabet[] = { u"a", u"A", u"s", u"S", u"k", u"K", u"\u212A", u"\u017F", u"\u00DF",
        u"\u1E9E", u"f", u"i", u"\uFB01", u"\u0130", u"\u0307", u"<", u"h", u"r", u"c", u" ", u"\U00010400",
        u"\U00010428", u"\xD801", u"\xDC00", u"\u03C3", u"\u03A3", u"\u03C2", u"\u00E9" };
    // With a fixed seed the standard prescribes the sequence this engine produces, so a failing
    // round comes back on the next run.
    std::mt19937 random(7);
    auto pick = [&](std::size_t characters) {
        std::u16string s;
        for (std::size_t i = 0; i < characters; ++i)
            s += alphabet[random() % std::size(alphabet)];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::u16string text = pick(random() % 100);
        // One to three characters, so the search string is never empty here; the table above
        // covers that case.
        const std::u16string needle = pick(1 + random() % 3);
        // The location can lie one past the end of the text and the length can run beyond it. The
        // added constants also keep the divisors above zero for empty text. Braced initialisers
        // are evaluated left to right, which fixes the order of the two draws.
        const NSRange range { random() % (text.size() + 2), random() % (text.size() + 3) };
        // One round in three, 1000 of the 3000, compares units literally; the others fold case.
        const auto mask = round % 3 == 0 ? kLiteral : kCaseInsensitive;
        const std::string expected = describe(referenceRange(text, needle, mask, range));
        for (SearchKernel kernel : kKernels) {
            SCOPED_TRACE(NSString(text).UTF8String() + " / " + NSString(needle).UTF8String() + " "
                + describe(range) + kernelName(kernel));
            // The first mismatch ends the test, and the trace then holds the text, search string,
            // range and kernel needed to repeat it.
            ASSERT_EQ(describe(foundation::rangeOfStringInText(text, needle, mask, range, kernel)), expected);
        }
    }
}

TEST(NSStringSearchTest, RangeOfCharacterFromSet)
{
    struct Case {
        const char16_t* text;
        const char16_t* members;
        NSRange range;
        // The character that comes first in the text wins, whatever the order of the members, and
        // the length is its size in units. "a😀b" with the members b and 😀 gives {1, 2}.
        NSRange expected;
    };
    const NSRange all { 0, 1000 };
    const Case cases[] = {
        { u"ab'c\"d", u"\"'", all, { 2, 1 } },
        { u"ab'c\"d", u"\"'", { 3, 9 }, { 4, 1 } },
        { u"abcd", u"\"'", all, kNotFound },
        { u"ab\u00E9", u"\u00E9", all, { 2, 1 } },
        { u"ab\U0001F600", u"\U0001F600", all, { 2, 2 } },
        { u"a\U0001F600b", u"b\U0001F600", all, { 1, 2 } },
        { u"<a href=x>", u"=<>/ \t\n\"'&;#", { 1, 99 }, { 2, 1 } }, // more members than the wide step holds
        { u"abc", u"", all, kNotFound },
    };
    for (const Case& c : cases) {
        // Built once for each case, then shared by all kernels and shifts, so a search must leave
        // the set unchanged.
        const NSCharacterSet set = NSCharacterSet::characterSetWithCharactersInString(c.members);
        for (SearchKernel kernel : kKernels) {
            // Both nonzero shifts are odd, so the searched part also starts at positions that are
            // not a multiple of two units.
            for (std::size_t shift : { 0, 29, 61 }) {
                const auto [text, range, expected] = behind(shift, c.text, c.range, c.expected);
                SCOPED_TRACE(NSString(text).UTF8String() + " / " + NSString(c.members).UTF8String());
                EXPECT_EQ(describe(foundation::rangeOfCharacterFromSetInText(text, set, range, kernel)), describe(expected));
            }
        }
    }
}

} // namespace
