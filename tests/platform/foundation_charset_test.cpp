#include "platform/foundation/Charset.h"

#include <gtest/gtest.h>

using namespace foundation;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return { text.begin(), text.end() };
}

std::optional<NSString> decode(std::string_view bytes, const char* charsetName)
{
    CFStringEncoding cf = CFStringConvertIANACharSetNameToEncoding(NSString::fromUTF8(charsetName));
    return stringWithDataEncoding(bytesOf(bytes), CFStringConvertEncodingToNSStringEncoding(cf));
}

TEST(CharsetTest, IANANamesGiveTheirEncodings)
{
    struct Case {
        const char* name;
        CFStringEncoding expected;
    };
    const Case cases[] = {
        { "utf-8", kCFStringEncodingUTF8 },
        { "UTF-8", kCFStringEncodingUTF8 },
        { "utf8", kCFStringEncodingUTF8 },
        { "iso-8859-1", kCFStringEncodingISOLatin1 },
        { "latin1", kCFStringEncodingISOLatin1 },
        { "ISO_8859-1:1987", kCFStringEncodingISOLatin1 },
        { "windows-1252", kCFStringEncodingWindowsLatin1 },
        { "us-ascii", kCFStringEncodingASCII },
        { "Shift_JIS", kCFStringEncodingShiftJIS },
        { "macintosh", kCFStringEncodingMacRoman },
        { "x-mac-roman", kCFStringEncodingMacRoman },
        { "X-Mac-Roman", kCFStringEncodingMacRoman },
        { "utf-16", kCFStringEncodingUnicode },
        { "ISO-8859-2", 0x0202 },
        { "EUC-JP", 0x0920 },
        { "gb2312", 0x0930 },
        { "big5", 0x0A03 },
        { "koi8-r", 0x0A02 },
        { "", kCFStringEncodingInvalidId },
        { "no-such-charset", kCFStringEncodingInvalidId },
        { "ibm-943_P15A-2003", kCFStringEncodingInvalidId }, // an ICU converter name, no IANA one
        { "utf-8\xC3\xA9", kCFStringEncodingInvalidId },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFStringConvertIANACharSetNameToEncoding(NSString::fromUTF8(c.name)), c.expected);
    }
}

TEST(CharsetTest, EncodingsMapToNSStringEncodings)
{
    struct Case {
        CFStringEncoding cf;
        NSStringEncoding expected;
    };
    const Case cases[] = {
        { kCFStringEncodingUTF8, NSUTF8StringEncoding },
        { kCFStringEncodingISOLatin1, NSISOLatin1StringEncoding },
        { kCFStringEncodingWindowsLatin1, NSWindowsCP1252StringEncoding },
        { kCFStringEncodingASCII, NSASCIIStringEncoding },
        { kCFStringEncodingMacRoman, NSMacOSRomanStringEncoding },
        { kCFStringEncodingUnicode, NSUnicodeStringEncoding },
        { kCFStringEncodingShiftJIS, 0x80000A01 },
        { 0x0A03, 0x80000A03 },
        { kCFStringEncodingInvalidId, kCFStringEncodingInvalidId },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cf);
        EXPECT_EQ(CFStringConvertEncodingToNSStringEncoding(c.cf), c.expected);
    }
}

TEST(CharsetTest, BytesDecodeWithTheNamedCharset)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string expected;
    };
    const Case cases[] = {
        { "utf-8", "caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00E9 \U0001F600" },
        { "iso-8859-1", "caf\xE9", u"caf\u00E9" },
        { "windows-1252", "\x80 \x93q\x94", u"\u20AC \u201Cq\u201D" },
        { "Shift_JIS", "\x93\xFA\x96\x7B", u"\u65E5\u672C" },
        { "EUC-JP", "\xC6\xFC\xCB\xDC", u"\u65E5\u672C" },
        { "gb2312", "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587" },
        { "koi8-r", "\xF0\xD2\xC9", u"\u041F\u0440\u0438" },
        { "macintosh", "\x8E", u"\u00E9" },
        { "utf-16be", std::string("\x00h\x00i", 4), u"hi" },
        { "utf-8", "", u"" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = decode(c.bytes, c.name);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->units(), c.expected);
    }
}

TEST(CharsetTest, UndecodableBytesAndUnknownEncodingsGiveNone)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        { "utf-8", "ok \xFF" },
        { "utf-8", "\xC0\xAF" }, // overlong
        { "utf-8", "\xED\xA0\x80" }, // encoded surrogate
        { "utf-8", "cut \xE4\xB8" }, // truncated at the end
        { "us-ascii", "caf\xE9" },
        { "Shift_JIS", "\x93" },
        { "utf-16le", std::string("\x00\xD8", 2) }, // lone surrogate
        { "no-such-charset", "plain" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.bytes);
        EXPECT_FALSE(decode(c.bytes, c.name).has_value());
    }
    EXPECT_FALSE(stringWithDataEncoding(bytesOf("x"), 0).has_value());
    EXPECT_FALSE(stringWithDataEncoding(bytesOf("x"), 0x12345).has_value());
}

} // namespace
