/*
 * Checks how charset names and bytes become text: an IANA name gives a CFStringEncoding, that
 * gives an NSStringEncoding, and bytes read with it give an optional NSString. The decode helper
 * chains the three calls, so an unknown name and undecodable bytes both show up as an empty
 * result. UTF-8 gets a second check against ICU's own converter, which serves as the reference for
 * well-formed and ill-formed input, at chosen offsets and in seeded random mixes. The tests share
 * no state and can run in any order.
 */
#include "platform/foundation/Charset.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <unicode/ucnv.h>

using namespace foundation;

namespace {

// The braces pick the vector's iterator-pair constructor, so zero bytes inside the view are kept.
// A char of '\xE9' becomes 0xE9 even where char is signed, as the conversion to std::uint8_t wraps
// modulo 256.
std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return { text.begin(), text.end() };
}

std::optional<NSString> decode(std::string_view bytes, const char* charsetName)
{
    // No check is needed between the calls: an unknown name gives kCFStringEncodingInvalidId, the
    // mapping hands that value on unchanged, and decoding with it gives none.
    CFStringEncoding cf = CFStringConvertIANACharSetNameToEncoding(NSString::fromUTF8(charsetName));
    return stringWithDataEncoding(bytesOf(bytes), CFStringConvertEncodingToNSStringEncoding(cf));
}

TEST(CharsetTest, IANANamesGiveTheirEncodings)
{
    struct Case {
        const char* name;
        CFStringEncoding expected;
    };
    // Aliases and letter case must lead to the same encoding, as "latin1" and "ISO_8859-1:1987"
    // do. The last row ends in non-ASCII bytes: dropping them would leave "utf-8" and a false
    // match.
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
    // The rows with high results keep the CF value and set the top bit: 0x0A03 becomes 0x80000A03.
    // The invalid id has to map to itself, since decode relies on it.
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
    // Expected texts are UTF-16 units, so U+1F600 counts as two: the first row turns 10 bytes into
    // 7 units. The UTF-16 row passes its length of 4 because its first byte is zero and would end
    // a plain literal. The last row fixes that empty input gives an empty text, not none.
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
    // One bad sequence refuses the whole input, even after good text: no partial result and no
    // replacement character. The overlong pair shows why the form matters: the payload bits of C0
    // AF are 0x2F, a second spelling of "/".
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
    // These encoding numbers skip the name lookup and go straight to the decoder, which must
    // refuse them even though the byte is plain ASCII.
    EXPECT_FALSE(stringWithDataEncoding(bytesOf("x"), 0).has_value());
    EXPECT_FALSE(stringWithDataEncoding(bytesOf("x"), 0x12345).has_value());
}

// ICU's UTF-8 converter, stopping at the first sequence that does not decode: what the
// one-pass decoding must give, unit for unit.
std::optional<std::u16string> decodedByConverter(std::string_view bytes)
{
    // ICU functions return at once when status already holds a failure, so the single check after
    // closing covers the opening, the callback and the conversion.
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open("UTF-8", &status);
    // Without this callback the converter would put U+FFFD in place of bad input and report
    // success.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // UTF-8 yields at most one unit per byte (four bytes give two units), so the byte count is
    // enough room; the extra unit is for the terminating zero.
    std::u16string units(bytes.size() + 1, u'\0');
    int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()), int32_t(units.size()),
        bytes.data(), int32_t(bytes.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status))
        return std::nullopt;
    units.resize(std::size_t(length));
    return units;
}

std::string printable(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        // Room for the longest output: a backslash, an x, two digits and the terminating zero.
        char hex[5];
        // The unsigned loop variable matters here: a negative char would be promoted to int and
        // print as \xFFFFFFE9, cut short by the buffer, where \xE9 is meant.
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
        out += hex;
    }
    return out;
}

void expectAsTheConverter(std::string_view bytes)
{
    SCOPED_TRACE(printable(bytes));
    auto expected = decodedByConverter(bytes);
    auto actual = stringWithDataEncoding(bytesOf(bytes), NSUTF8StringEncoding);
    // A failed ASSERT leaves this helper and not the calling test, so the remaining inputs are
    // still compared.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (expected)
        EXPECT_EQ(actual->units(), *expected);
}

// Every sequence at every place of a sixteen-byte step, at the ends, and across the
// decoder's blocks of 16 KiB.
TEST(CharsetTest, UTF8DecodesAsICUsConverterDoes)
{
    const std::string sequences[] = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", // well-formed
        "\xEF\xBB\xBF", // a byte order mark stays
        "\xED\x9F\xBF", "\xEE\x80\x80", // either side of the surrogates
        "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", // overlong
        "\xED\xA0\x80", "\xED\xA0\xBD\xED\xB8\x80", // surrogates, alone and paired
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", // beyond, cut
        std::string("\0", 1),
    };
    for (const std::string& sequence : sequences) {
        // The offsets near 16384 make sequences straddle a block edge: after 16383 letters the
        // first byte of a pair ends one block and the second opens the next, and after 16381
        // letters a four-byte sequence is split three and one.
        for (std::size_t before : { 0, 1, 7, 15, 16, 17, 31, 16367, 16368, 16381, 16382, 16383, 16384, 32767 }) {
            for (std::size_t after : { 0, 1, 15, 16, 20 }) {
                expectAsTheConverter(std::string(before, 'a') + sequence + std::string(after, 'z'));
            }
        }
    }
}

TEST(CharsetTest, UTF8DecodesRandomBytesAsICUsConverterDoes)
{
    // The order counts: the loop below draws from the first five, well-formed pieces 97 times in
    // 100 and otherwise from the last four. Neighbours can join, as \xC3 followed by \x80 is
    // well-formed, so ICU's answer decides and not the choice of pieces.
    const std::string pieces[] = { "a", "<a href=\"/x\">", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x80",
        "\xC3", "\xED\xA0\x80", "\xF4\x90" };
    // With a fixed seed and plain remainders a failing round comes back in the next run.
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const std::size_t count = random() % 40;
        // Mostly well-formed text, so that most rounds decode.
        for (std::size_t i = 0; i < count; ++i)
            bytes += pieces[random() % 100 < 97 ? random() % 5 : 5 + random() % 4];
        expectAsTheConverter(bytes);
    }
}

TEST(CharsetTest, LongTextsDecodeInOnePassInEveryEncoding)
{
    std::string page;
    while (page.size() < 100000)
        page += "<li><a href=\"/w/index.php?title=Entry&amp;oldid=1\">Entry</a> caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80</li>\n";
    const std::u16string expected = NSString::fromUTF8(page).units();
    auto utf8 = decode(page, "utf-8");
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->units(), expected);

    // The same text through the converter's path, in an encoding whose characters take
    // more bytes than units and fewer.
    std::string utf16;
    for (char16_t unit : expected) {
        // High byte first, one unit at a time: U+1F600 is the units D83D DE00 and becomes the
        // bytes D8 3D DE 00.
        utf16 += char(unit >> 8);
        utf16 += char(unit & 0xFF);
    }
    auto fromUTF16 = decode(utf16, "utf-16be");
    ASSERT_TRUE(fromUTF16.has_value());
    EXPECT_EQ(fromUTF16->units(), expected);
    auto latin1 = decode(std::string(70000, '\xE9'), "iso-8859-1");
    ASSERT_TRUE(latin1.has_value());
    EXPECT_EQ(latin1->units(), std::u16string(70000, u'\u00E9'));
}

} // namespace
