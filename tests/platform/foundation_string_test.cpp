#include "platform/foundation/NSString.h"

#include <gtest/gtest.h>

using foundation::NSString;

namespace {

std::string utf8(const NSString& s)
{
    return s.UTF8String();
}

TEST(NSStringTest, UTF8RoundTripCountsUTF16Units)
{
    NSString s = NSString::fromUTF8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"); // a é 中 😀
    EXPECT_EQ(s.length(), 5u);
    EXPECT_EQ(s.units(), std::u16string(u"a\u00E9\u4E2D\U0001F600"));
    EXPECT_EQ(utf8(s), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(NSStringTest, IllFormedInputBecomesReplacementCharacter)
{
    EXPECT_EQ(NSString::fromUTF8("a\xFF"
                                 "b")
                  .units(),
        std::u16string(u"a\uFFFDb"));
    EXPECT_EQ(NSString::fromUTF8("\xE4\xB8").units(), std::u16string(u"\uFFFD"));
    std::u16string loneSurrogate = u"x";
    loneSurrogate.push_back(char16_t(0xD800));
    EXPECT_EQ(utf8(NSString(loneSurrogate)), "x\xEF\xBF\xBD");
    EXPECT_EQ(utf8(NSString::fromUTF8("")), "");
}

TEST(NSStringTest, SubstringsClampToTheString)
{
    NSString s(u"hello");
    EXPECT_EQ(s.substringToIndex(2), NSString(u"he"));
    EXPECT_EQ(s.substringFromIndex(3), NSString(u"lo"));
    EXPECT_EQ(s.substringWithRange(1, 3), NSString(u"ell"));
    EXPECT_EQ(s.substringToIndex(99), s);
    EXPECT_EQ(s.substringFromIndex(99), NSString());
    EXPECT_EQ(s.substringWithRange(4, 99), NSString(u"o"));
}

TEST(NSStringTest, PrefixAndContains)
{
    NSString s(u"x-apple-msg-load://1");
    EXPECT_TRUE(s.hasPrefix(u"x-apple-msg-load"));
    EXPECT_FALSE(s.hasPrefix(u"X-apple"));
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
        std::size_t from;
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
    };
    for (auto& c : cases) {
        SCOPED_TRACE(utf8(NSString(c.input)));
        EXPECT_EQ(NSString(c.input).stringByTrimmingWhitespaceAndNewlines().units(), c.expected);
    }
}

TEST(NSStringTest, SplittingAtNewlines)
{
    struct Case {
        std::u16string input;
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
        for (auto& line : NSString(c.input).componentsSeparatedByNewlines())
            actual.push_back(line.units());
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(NSStringTest, ReplacingOccurrences)
{
    EXPECT_EQ(
        NSString(u"a&b&c").stringByReplacingOccurrencesOfString(u"&", u"&amp;"), NSString(u"a&amp;b&amp;c"));
    EXPECT_EQ(NSString(u"aaa").stringByReplacingOccurrencesOfString(u"aa", u"b"), NSString(u"ba"));
    EXPECT_EQ(NSString(u"abc").stringByReplacingOccurrencesOfString(u"", u"x"), NSString(u"abc"));
    EXPECT_EQ(NSString(u"abc").stringByReplacingOccurrencesOfString(u"b", u""), NSString(u"ac"));
    EXPECT_EQ(NSString(u"ab").stringByAppendingString(u"cd"), NSString(u"abcd"));
}

TEST(NSStringTest, StringWithFormat)
{
    using Args = std::vector<NSString::FormatArgument>;
    struct Case {
        std::u16string format;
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
    for (char32_t c : { U'a', U'\u200B', U'\uFEFF', U'_' })
        EXPECT_FALSE(foundation::isWhitespaceOrNewline(c)) << std::hex << std::uint32_t(c);
    for (char32_t c : { U'\n', U'\r', U'\x0B', U'\x0C', U'\u0085', U'\u2028', U'\u2029' })
        EXPECT_TRUE(foundation::isNewline(c)) << std::hex << std::uint32_t(c);
    for (char32_t c : { U' ', U'\t', U'\u00A0' })
        EXPECT_FALSE(foundation::isNewline(c)) << std::hex << std::uint32_t(c);
}


TEST(NSStringTest, IntValueAndBoolValueReadTheStartOfTheStringAsANumber)
{
    struct Case {
        const char16_t* text;
        std::int32_t intValue;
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

} // namespace
