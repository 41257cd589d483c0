/*
 * Checks reading and writing of property lists in XML and binary form, in memory and in files.
 * Many tests write a value, read it back and compare, while others hand plistFromBytes crafted
 * bytes to fix what is accepted and what is refused. The file tests work in temporary folders of
 * their own, and two of them fork a writer and kill it, to show that readers see whole files and
 * that leftovers are cleared. The closing tests cover the JSON form of extreme values and data
 * that points into the bytes it was read from.
 */
#include "platform/foundation/internal/PlistIO.h"
#include "tests/support/ExactValues.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/PlistJSON.h"
#include "tools/common/TemporaryFolder.h"

#include <bit>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace foundation;
using namespace vellora::test;
using namespace std::string_view_literals;

namespace {

using vellora::TemporaryFolder;

// A literal reaches this through std::string_view's pointer constructor and so ends at its first
// zero byte. Inputs that hold zeros are given as byte lists instead.
Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

const char* formatName(PlistFormat format)
{
    return format == PlistFormat::XML ? "XML" : "binary";
}

void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t size)
{
    // Counts down so that the highest byte goes first: 0x0102 in two bytes gives 01, then 02. The
    // size may be at most 8, as a shift by 64 bits or more is undefined.
    for (std::size_t i = size; i-- > 0;)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// A binary plist built by hand from its encoded objects, with one-byte references and
// two-byte offsets.
Bytes binaryPlist(const std::vector<Bytes>& objects, std::uint64_t root = 0)
{
    // The layout is the 8-byte magic, the objects, the offset table and a 32-byte trailer.
    // References of one byte allow at most 256 objects, and offsets of two bytes need the objects
    // to start below 65536.
    Bytes out = bytesOf("bplist00");
    std::vector<std::size_t> offsets;
    for (auto& object : objects) {
        // Offsets count from the start of the file, so the first object lies at 8. Each has to be
        // noted before its object is appended.
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    std::size_t tableOffset = out.size();
    for (auto offset : offsets)
        appendBigEndian(out, offset, 2);
    // These zeros begin the trailer, which readers find by counting 32 bytes back from the end: 6
    // zeros, 2 sizes and three 8-byte numbers.
    out.insert(out.end(), 6, 0);
    out.push_back(2); // offset size
    out.push_back(1); // reference size
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, root, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

// Pass false when the value has to come back equal from XML, which would lose the fractions of the
// added dates.
PlistValue everyType(bool fractionalDates)
{
    // The integers sit at the edges of the stored widths. 0xFFFFFFFF, for one, fills four bytes
    // and must not come back as -1.
    PlistValue::Dictionary dictionary {
        { u"string", NSString::fromUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80 <&>") },
        { u"ascii", u"plain" },
        { u"empty string", u"" },
        { u"data", Bytes { 0, 1, 2, 0xFF, 0x80 } },
        { u"empty data", Bytes {} },
        { u"zero", 0 },
        { u"minus one", -1 },
        { u"int32 min", std::int64_t(-2147483648LL) },
        { u"int64 min", std::numeric_limits<std::int64_t>::min() },
        { u"int64 max", std::numeric_limits<std::int64_t>::max() },
        { u"uint32 max", std::int64_t(0xFFFFFFFFLL) },
        { u"real", 0.1 },
        { u"negative real", -2.5 },
        { u"huge real", 1e300 },
        { u"yes", true },
        { u"no", false },
        { u"date", PlistDate { 4.5e8 } },
        { u"old date", PlistDate { -86400.0 * 365 } },
        { u"empty array", PlistValue::Array {} },
        { u"empty dictionary", PlistValue::Dictionary {} },
        { u"array", PlistValue::Array { u"a", 1, true, PlistValue::Array { 2.5 } } },
        { NSString::fromUTF8("cl\xC3\xA9 \xE4\xB8\xAD"), u"non-ASCII key" },
    };
    if (fractionalDates) {
        // The negative dates tell rounding down from cutting off: -0.75 would become -1 by the
        // first and 0 by the second.
        dictionary[u"fractional date"] = PlistDate { 123456.678901 };
        dictionary[u"just before the reference date"] = PlistDate { -0.75 };
        dictionary[u"negative fractional date"] = PlistDate { -1.5 };
    }
    return PlistValue(std::move(dictionary));
}

TEST(PlistIOTest, ValuesComeBackBitForBit)
{
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        for (auto& c : exactCases()) {
            SCOPED_TRACE(std::string(formatName(format)) + ": " + c.name);
            // A case with fromXML set does not come back from XML as it was written, and that
            // member holds what is expected instead. Binary is held to the original value.
            const PlistValue& expected = format == PlistFormat::XML && c.fromXML ? *c.fromXML : c.value;
            auto back = plistFromBytes(plistToBytes(c.value, format));
            ASSERT_TRUE(back.ok()) << back.error().message;
            // Comparing doubles with == would not do here, since it takes -0.0 for 0.0 and finds a
            // NaN unequal to itself.
            EXPECT_TRUE(sameBits(back.value(), expected))
                << "expected " << describe(expected) << "\n  actual " << describe(back.value());
            // What XML gave back is written again as it is.
            auto again = plistFromBytes(plistToBytes(back.value(), format));
            ASSERT_TRUE(again.ok()) << again.error().message;
            EXPECT_TRUE(sameBits(again.value(), back.value())) << describe(again.value());
        }
    }
}

TEST(PlistIOTest, FilesComeBackBitForBitInTheirFormat)
{
    TemporaryFolder folder;
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(formatName(format));
        auto path = folder.path() / "com.booleanmagic.ActionMenu.plist";
        ASSERT_TRUE(writePlistFileAtomically(path, everyCase(false), format).ok());
        // Starts as the other format, so a reader that left the argument untouched would fail the
        // check below.
        PlistFormat readFormat = format == PlistFormat::XML ? PlistFormat::Binary : PlistFormat::XML;
        auto read = readPlistFile(path, {}, &readFormat);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(readFormat, format);
        PlistValue expected = everyCase(format == PlistFormat::XML);
        for (auto& [key, value] : *expected.dictionary()) {
            SCOPED_TRACE(key.UTF8String());
            const PlistValue* got = read->objectForKey(key);
            ASSERT_NE(got, nullptr);
            EXPECT_TRUE(sameBits(*got, value))
                << "expected " << describe(value) << "\n  actual " << describe(*got);
        }
        // Rewritten as read, the file holds the same bytes.
        Bytes first = plistToBytes(read.value(), format);
        // Writes over the file just read, so the second reading sees the result of a replacement
        // and not of a first write.
        ASSERT_TRUE(writePlistFileAtomically(path, read.value(), format).ok());
        auto reread = readPlistFile(path);
        ASSERT_TRUE(reread.ok()) << reread.error().message;
        EXPECT_EQ(plistToBytes(reread.value(), format), first);
    }
}

// A binary file is written with its large blobs taken from where they lie, not copied
// first: it holds the very bytes of the plist written in memory, wherever the blobs fall.
TEST(PlistIOTest, BinaryFilesWithLargeBlobsHoldTheBytesWrittenInMemory)
{
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and a blob shifted by fewer
    // shows up as different. The seeds keep blobs from being mistaken for each other.
    auto blob = [](std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = std::uint8_t(seed + i * 7);
        return bytes;
    };
    // The sizes fall just below, at and just above 64 KiB, with small objects between them and one
    // blob nested in a dictionary, so large and small pieces alternate in the output. The last
    // case has no large blob at all.
    const PlistValue cases[] = {
        PlistValue(blob(1 << 20, 1)),
        PlistValue(PlistValue::Array { blob(64 * 1024 - 1, 2), blob(64 * 1024, 3), u"between",
            blob(64 * 1024 + 1, 4), PlistValue::Dictionary { { u"inner", blob(300000, 5) }, { u"n", 7 } } }),
        PlistValue(PlistValue::Array { PlistValue::Dictionary { { u"public.utf8-plain-text", u"caf\u00E9" },
            { u"Apple Web Archive pasteboard type", blob(2 << 20, 6) } } }),
        everyType(true),
    };
    TemporaryFolder folder;
    const auto path = folder.path() / "pasteboard.plist";
    // The cases share one path, so a short file follows one of over 2 MiB, and any tail left from
    // the longer one would show.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(writePlistFileAtomically(path, cases[i], PlistFormat::Binary).ok());
        std::ifstream file(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const Bytes written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, plistToBytes(cases[i], PlistFormat::Binary));
        auto read = readPlistFile(path);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_TRUE(sameBits(*read, cases[i]));
    }
}

// libplist reads what is written, and takes the integers past 2^63 and the far dates for
// the values they are.
TEST(PlistIOTest, LibplistReadsTheWrittenValues)
{
    // The largest unsigned integer and -1 have the same 64 bits, so the encoding must tell them
    // apart. The date is 200 * 365.2425 = 73048.5 days after the start of 2001, noon on
    // 2201-01-01. The sv literal keeps the zero inside the string, where a plain pointer would end
    // at it.
    PlistValue value(PlistValue::Array { PlistValue(std::numeric_limits<std::uint64_t>::max()), -1,
        PlistDate { 200 * 365.2425 * 86400 }, units(u"x\0y"sv), -0.0 });
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(formatName(format));
        Bytes bytes = plistToBytes(value, format);
        plist_t root = nullptr;
        if (format == PlistFormat::XML)
            plist_from_xml(reinterpret_cast<const char*>(bytes.data()), std::uint32_t(bytes.size()), &root);
        else
            plist_from_bin(reinterpret_cast<const char*>(bytes.data()), std::uint32_t(bytes.size()), &root);
        ASSERT_NE(root, nullptr);
        // libplist allocates this buffer. It is copied into text, then the buffer and the tree are
        // released before the checks run.
        char* xml = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        std::string text(xml, length);
        plist_to_xml_free(xml);
        plist_free(root);
        EXPECT_NE(text.find("<integer>18446744073709551615</integer>"), std::string::npos) << text;
        EXPECT_NE(text.find("<integer>-1</integer>"), std::string::npos) << text;
        EXPECT_NE(text.find("<date>2201-01-01T"), std::string::npos) << text;
    }
}

TEST(PlistIOTest, EveryTypeRoundTripsInBothFormats)
{
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(formatName(format));
        // XML dates carry whole seconds only.
        PlistValue original = everyType(format == PlistFormat::Binary);
        auto back = plistFromBytes(plistToBytes(original, format));
        ASSERT_TRUE(back.ok()) << back.error().message;
        // Going key by key names the entry that differs; the comparison of the whole afterwards
        // also catches keys that were not in the original.
        for (auto& [key, value] : *original.dictionary()) {
            SCOPED_TRACE(key.UTF8String());
            const PlistValue* read = back->objectForKey(key);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(*read, value);
        }
        EXPECT_EQ(back.value(), original);
    }
}

TEST(PlistIOTest, ScalarRootsRoundTrip)
{
    // The root may be any kind of object, not just a container.
    const PlistValue roots[] = { PlistValue(u"text"), PlistValue(-1), PlistValue(true),
        PlistValue(Bytes { 9 }), PlistValue(PlistValue::Array {}) };
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        for (auto& root : roots) {
            SCOPED_TRACE(formatName(format));
            auto back = plistFromBytes(plistToBytes(root, format));
            ASSERT_TRUE(back.ok()) << back.error().message;
            EXPECT_EQ(back.value(), root);
        }
    }
}

TEST(PlistIOTest, NegativeIntegersReadAsWrittenByOthers)
{
    auto xml = plistFromBytes(bytesOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">"
                                      "<array><integer>-1</integer><integer>-42</integer></array></plist>"));
    ASSERT_TRUE(xml.ok()) << xml.error().message;
    EXPECT_EQ(xml.value(), PlistValue(PlistValue::Array { -1, -42 }));

    // An eight-byte integer object (0x13) holding -1, as the phone writes it.
    auto binary = plistFromBytes(binaryPlist({ { 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } }));
    ASSERT_TRUE(binary.ok()) << binary.error().message;
    EXPECT_EQ(binary.value(), PlistValue(-1));
}

TEST(PlistIOTest, NestingDepthIsLimited)
{
    // The limit is inclusive: eight nested arrays are read and nine are refused, in both formats.
    PlistLimits limits;
    limits.maxDepth = 8;
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(formatName(format));
        auto atLimit = plistFromBytes(plistToBytes(nestedArrays(8), format), limits);
        EXPECT_TRUE(atLimit.ok()) << atLimit.error().message;
        EXPECT_FALSE(plistFromBytes(plistToBytes(nestedArrays(9), format), limits).ok());
    }
}

TEST(PlistIOTest, ExtremeNestingIsRefusedWithoutRecursion)
{
    // A reader that recursed for each element would need 200000 nested calls here, so coming back
    // with an error at all is part of what is tested.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i)
        xml += "<array>";
    EXPECT_FALSE(plistFromBytes(bytesOf(xml)).ok());

    // A chain of 250 one-element arrays, each holding the next.
    std::vector<Bytes> objects;
    // 0xA1 is an array of one element, followed by the index of the next object. Object 249 points
    // to object 250, the integer 1 added after the loop, so all 251 indexes fit into one byte.
    for (std::uint8_t i = 0; i < 250; ++i)
        objects.push_back({ 0xA1, std::uint8_t(i + 1) });
    objects.push_back({ 0x10, 0x01 });
    EXPECT_FALSE(plistFromBytes(binaryPlist(objects)).ok());
    // The same bytes are read once the depth allows them, which shows that the refusal above came
    // from the default depth limit and not from a malformed chain.
    PlistLimits deep;
    deep.maxDepth = 300;
    EXPECT_TRUE(plistFromBytes(binaryPlist(objects), deep).ok());
}

TEST(PlistIOTest, ReferenceCyclesAreRefused)
{
    struct Case {
        const char* name;
        std::vector<Bytes> objects;
    };
    // Object 0 is the root. In the third case 0xD1 is a dictionary of one pair with its key at
    // object 1 and its value at object 2, and that array points back to object 0. The fourth
    // closes the loop through the key, so keys have to be followed with the same care as values.
    const Case cases[] = {
        { "array holding itself", { { 0xA1, 0x00 } } },
        { "two arrays holding each other", { { 0xA1, 0x01 }, { 0xA1, 0x00 } } },
        { "dictionary value holding the dictionary",
            { { 0xD1, 0x01, 0x02 }, { 0x51, 'k' }, { 0xA1, 0x00 } } },
        { "dictionary key that is the dictionary", { { 0xD1, 0x00, 0x01 }, { 0x51, 'v' } } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(plistFromBytes(binaryPlist(c.objects)).ok());
    }
}

TEST(PlistIOTest, SharedObjectsAreNoCycle)
{
    // One string referenced twice by the array: allowed, and read twice.
    auto value = plistFromBytes(binaryPlist({ { 0xA2, 0x01, 0x01 }, { 0x52, 'h', 'i' } }));
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(value.value(), PlistValue(PlistValue::Array { u"hi", u"hi" }));
}

TEST(PlistIOTest, GarbageAndUnsupportedTypesAreRefused)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The container row gives its count as an eight-byte integer, 0x7FFFFFFFFFFFFFFF; adding that
    // to a position would overflow a signed 64-bit number, so it must be compared with the space
    // left. The integer row has 1 in its upper eight bytes, which is 2^64, one more than the
    // largest value accepted. The string row claims 127 units with none behind it. In the trailer
    // row the literal is split so that the hex escape \x51 does not swallow the letter a.
    const Case cases[] = {
        { "empty", {} },
        { "text", bytesOf("hello, world") },
        { "unclosed XML", bytesOf("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>") },
        { "XML character reference to U+0000",
            bytesOf("<plist version=\"1.0\"><string>&#0;</string></plist>") },
        { "binary magic only", bytesOf("bplist00") },
        { "binary with a bad trailer",
            bytesOf("bplist00\x51"
                    "a"
                    "\x08"
                    "0123456789012345678901234567890") },
        { "UID object", binaryPlist({ { 0x80, 0x01 } }) },
        { "UID in an array", binaryPlist({ { 0xA1, 0x01 }, { 0x80, 0x01 } }) },
        { "reference past the objects", binaryPlist({ { 0xA1, 0x07 } }) },
        { "container count past the end",
            binaryPlist({ { 0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } }) },
        { "root past the objects", binaryPlist({ { 0x09 } }, 5) },
        { "integer key", binaryPlist({ { 0xD1, 0x01, 0x02 }, { 0x10, 0x05 }, { 0x09 } }) },
        { "array key", binaryPlist({ { 0xD1, 0x01, 0x02 }, { 0xA0 }, { 0x09 } }) },
        { "integer outside 64 bits",
            binaryPlist({ { 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 } }) },
        { "string past the end", binaryPlist({ { 0x6F, 0x10, 0x7F } }) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(plistFromBytes(c.bytes).ok());
    }
}

TEST(PlistIOTest, BinaryPlistsOfOthersAreReadAsWritten)
{
    struct Case {
        const char* name;
        Bytes bytes;
        PlistValue expected;
    };
    const Case cases[] = {
        { "key holding U+0000", binaryPlist({ { 0xD1, 0x01, 0x02 }, { 0x53, 'a', 0, 'b' }, { 0x09 } }),
            PlistValue(PlistValue::Dictionary { { NSString(std::u16string(u"a\0b", 3)), true } }) },
        { "UTF-16 key holding U+0000", binaryPlist({ { 0xD1, 0x01, 0x02 }, { 0x61, 0, 0 }, { 0x09 } }),
            PlistValue(PlistValue::Dictionary { { NSString(std::u16string(1, u'\0')), true } }) },
        { "lone high surrogate", binaryPlist({ { 0x61, 0xD8, 0x00 } }),
            PlistValue(NSString(std::u16string(1, u'\xD800'))) },
        { "lone low surrogate before a letter", binaryPlist({ { 0x62, 0xDC, 0x00, 0x00, 'a' } }),
            PlistValue(NSString(u"\xDC00"
                                u"a")) },
        { "sixteen-byte unsigned integer",
            binaryPlist({ { 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } }),
            PlistValue(std::numeric_limits<std::uint64_t>::max()) },
        { "sixteen-byte negative integer",
            binaryPlist({ { 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                0xFF, 0xFF, 0xFF, 0xFF } }),
            PlistValue(-1) },
        { "four-byte integer is unsigned", binaryPlist({ { 0x12, 0xFF, 0xFF, 0xFF, 0xFF } }),
            PlistValue(std::int64_t(0xFFFFFFFF)) },
        { "four-byte real", binaryPlist({ { 0x22, 0xBF, 0xC0, 0x00, 0x00 } }), PlistValue(-1.5) },
        { "date in 3089", binaryPlist({ { 0x33, 0x42, 0x20, 0, 0, 0, 0, 0, 0 } }),
            PlistValue(PlistDate { 34359738368.0 }) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = plistFromBytes(c.bytes);
        ASSERT_TRUE(value.ok()) << value.error().message;
        EXPECT_EQ(value.value(), c.expected);
    }
}

TEST(PlistIOTest, DamagedPlistsNeverCrashTheReader)
{
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(formatName(format));
        // The XML copy loses the date fractions, which does not matter here: the results are not
        // compared, and the test passes if nothing crashes.
        Bytes good = plistToBytes(everyType(true), format);
        // Every cut is tried for binary, while XML moves in steps of 7, which keeps the number of
        // parses down for the longer text.
        for (std::size_t cut = 0; cut < good.size(); cut += format == PlistFormat::XML ? 7 : 1) {
            Bytes truncated(good.begin(), good.begin() + std::ptrdiff_t(cut));
            (void)plistFromBytes(truncated);
        }
        for (std::size_t i = 0; i < good.size(); i += format == PlistFormat::XML ? 5 : 1) {
            // Each mask is nonzero, so the byte does change. In a binary marker 0x10 alters the
            // type and keeps the count: 0x53, a string of three, becomes 0x43, three bytes of
            // data.
            for (std::uint8_t flip : { 0x01, 0x10, 0x80, 0xFF }) {
                // Copied afresh, so one byte at a time is damaged and the damage does not add up.
                Bytes damaged = good;
                damaged[i] ^= flip;
                auto value = plistFromBytes(damaged);
                if (value.ok())
                    (void)plistToBytes(value.value(), format); // whatever was read is a sound value
            }
        }
    }
}

TEST(PlistIOTest, SizeIsLimited)
{
    PlistLimits small;
    small.maxBytes = 100;
    // 200 letters are past the limit of 100 whether counted as stored bytes or as UTF-16 units.
    PlistValue big(PlistValue::Dictionary { { u"k", NSString(std::u16string(200, u'x')) } });
    Bytes bytes = plistToBytes(big, PlistFormat::Binary);
    EXPECT_FALSE(plistFromBytes(bytes, small).ok());
    EXPECT_TRUE(plistFromBytes(bytes).ok());

    TemporaryFolder folder;
    auto path = folder.path() / "big.plist";
    ASSERT_TRUE(writePlistFileAtomically(path, big).ok());
    // The limit has to hold on the way through a file as well, and the default limits must still
    // read the same file.
    EXPECT_FALSE(readPlistFile(path, small).ok());
    auto read = readPlistFile(path);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read.value(), big);
}

TEST(PlistIOTest, FilesRoundTripInBothFormats)
{
    TemporaryFolder folder;
    for (auto format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(formatName(format));
        auto path = folder.path() / "settings.plist";
        // Without fractional dates, since the same value is compared after XML too. Both formats
        // use one path, so the binary file replaces the XML one.
        PlistValue value = everyType(false);
        ASSERT_TRUE(writePlistFileAtomically(path, value, format).ok());
        auto read = readPlistFile(path);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read.value(), value);
    }
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(PlistIOTest, AWrittenFileIsThePersonsAloneAndARewriteKeepsOnlyTheirPartOfTheMode)
{
    TemporaryFolder folder;
    auto path = folder.path() / "mode.plist";
    ASSERT_TRUE(writePlistFileAtomically(path, PlistValue(1)).ok());
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));

    struct Case {
        std::filesystem::perms before;
        std::filesystem::perms after;
    };
    // The bits of group and others are dropped and the owner's are kept, and a rewrite adds none:
    // 0400 stays 0400 and does not become 0600. That row also shows that a read-only file can be
    // rewritten.
    for (const Case& c : { Case { std::filesystem::perms(0644), std::filesystem::perms(0600) },
             Case { std::filesystem::perms(0666), std::filesystem::perms(0600) },
             Case { std::filesystem::perms(0400), std::filesystem::perms(0400) } }) {
        // The trace prints the mode in decimal, so 0644 appears as 420.
        SCOPED_TRACE(int(c.before));
        // Set anew for each row, so no row depends on the mode the one before it left behind.
        std::filesystem::permissions(path, c.before);
        ASSERT_TRUE(writePlistFileAtomically(path, PlistValue(2)).ok());
        EXPECT_EQ(std::filesystem::status(path).permissions(), c.after);
    }
}

TEST(PlistIOTest, ALinkInTheFilesPlaceIsRefusedAndItsTargetLeftAlone)
{
    TemporaryFolder folder;
    auto target = folder.path() / "elsewhere";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the link is made.
    std::ofstream(target) << "kept";
    auto path = folder.path() / "linked.plist";
    std::filesystem::create_symlink(target, path);

    auto written = writePlistFileAtomically(path, PlistValue(1));
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().message.find("symbolic link"), std::string::npos) << written.error().message;
    // The link itself must survive too: the writer may neither follow it nor put a new file in its
    // place.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST(PlistIOTest, FileErrorsAreValues)
{
    TemporaryFolder folder;
    EXPECT_FALSE(readPlistFile(folder.path() / "missing.plist").ok());
    EXPECT_FALSE(readPlistFile(folder.path()).ok());
    auto fifo = folder.path() / "fifo.plist";
    // Nobody opens the other end, and a plain blocking open for reading would wait for a writer,
    // so a reader that did this would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readPlistFile(fifo).ok()); // refused at once, not waited on
    std::ofstream(folder.path() / "garbage.plist") << "not a plist";
    EXPECT_FALSE(readPlistFile(folder.path() / "garbage.plist").ok());
    // A missing folder is an error; the writer does not create it.
    EXPECT_FALSE(writePlistFileAtomically(folder.path() / "no-such-folder" / "x.plist", PlistValue(1)).ok());
}

TEST(PlistIOTest, ReaderNeverSeesAHalfWrittenFile)
{
    TemporaryFolder folder;
    auto path = folder.path() / "com.booleanmagic.ActionMenu.plist";
    // Two versions of clearly different sizes, so a torn file could not pass for either.
    PlistValue small(PlistValue::Dictionary { { u"VelloraImages", 1 } });
    PlistValue large(PlistValue::Dictionary {
        { u"VelloraImages", 2 }, { u"padding", NSString(std::u16string(64 * 1024, u'p')) } });
    // The file must exist before the loop below, as the first read may come before the child's
    // first write.
    ASSERT_TRUE(writePlistFileAtomically(path, small).ok());

    // The writer is killed however the reading ends, so no process outlives the test.
    auto writer = vellora::ChildProcess::fork([&] {
        // Four steps make a round: large XML, small XML, large binary, small binary. Size and
        // format both change under the reader.
        for (int i = 0;; ++i) {
            const PlistValue& next = i % 2 ? small : large;
            if (!writePlistFileAtomically(path, next, i % 4 < 2 ? PlistFormat::XML : PlistFormat::Binary)
                     .ok())
                return 1;
        }
    });
    ASSERT_TRUE(writer) << writer.error().message;

    // Read until each version has been seen many times: the writer has then replaced the
    // file again and again while it was being read.
    int smallSeen = 0;
    int largeSeen = 0;
    // The upper bound ends the loop if one version stops turning up; the counts checked at the end
    // then fail the test.
    for (int read = 0; read < 100000 && (smallSeen < 50 || largeSeen < 50); ++read) {
        auto value = readPlistFile(path);
        ASSERT_TRUE(value.ok()) << value.error().message;
        if (value.value() == small)
            ++smallSeen;
        else if (value.value() == large)
            ++largeSeen;
        else
            FAIL() << "read a value that was never written";
    }
    writer->kill(SIGKILL);
    // If the writer had already returned 1, the signal would change nothing and the status would
    // show a normal exit, which is how a failed write is noticed here.
    int status = writer->wait();
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: a write failed";
    EXPECT_GE(smallSeen, 50);
    EXPECT_GE(largeSeen, 50);
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The order of directory iteration is unspecified, so the names are sorted to be comparable
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PlistIOTest, KilledWritersLeaveNoTemporaryFile)
{
    TemporaryFolder folder;
    auto path = folder.path() / "com.booleanmagic.ActionMenu.plist";
    PlistValue value(PlistValue::Dictionary { { u"padding", NSString(std::u16string(32 * 1024, u'p')) } });
    ASSERT_TRUE(writePlistFileAtomically(path, value).ok());

    // The seed fixes the delays, though where in a write a kill lands still depends on scheduling.
    std::mt19937 random(14);
    for (int round = 0; round < 200; ++round) {
        // Through this pipe the child reports its first finished write, so the delay before the
        // kill, 0 to 2999 microseconds, runs against a writer already at work.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        auto writer = vellora::ChildProcess::fork([&] {
            ::close(ready[0]);
            for (int i = 0;; ++i) {
                if (!writePlistFileAtomically(path, value, i % 2 ? PlistFormat::XML : PlistFormat::Binary)
                         .ok())
                    return 1;
                if (i == 0)
                    (void)!::write(ready[1], "w", 1);
            }
        });
        ASSERT_TRUE(writer) << writer.error().message;
        ::close(ready[1]);
        // The parent has closed its own writing end, so the read also returns, with end of file,
        // if the child exits before it reports.
        char byte = 0;
        (void)!::read(ready[0], &byte, 1); // the writer is in its loop
        ::close(ready[0]);
        ::usleep(useconds_t(random() % 3000)); // lands anywhere in a write
        writer->kill(SIGKILL);
        int status = writer->wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << "a writer failed on its own in round " << round;
    }
    // Recorded and not checked, because the number of leftovers depends on where the kills landed.
    // It includes the plist itself.
    RecordProperty("entriesAfterTheKills", int(folderEntries(folder.path()).size()));

    // The next writer finds what any killed one left, and removes it.
    ASSERT_TRUE(writePlistFileAtomically(path, value).ok());
    // Exactly one entry is expected, so a single write must clear the leftovers of all 200 rounds,
    // not just the latest.
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string> { path.filename().string() });
    auto read = readPlistFile(path);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read.value(), value);
}

TEST(PlistIOTest, AbandonedTemporaryFilesAreRemovedAndHeldOnesKept)
{
    TemporaryFolder folder;
    auto path = folder.path() / "com.booleanmagic.ActionMenu.plist";
    // A temporary name is a dot, the target's name, a dot and six characters. The first two names
    // fit this target, the third belongs to another file, and the fourth has more after the six
    // characters, so the first alone may be removed.
    auto abandoned = folder.path() / ".com.booleanmagic.ActionMenu.plist.Ab12Cd";
    auto held = folder.path() / ".com.booleanmagic.ActionMenu.plist.Ef34Gh";
    auto otherFile = folder.path() / ".other.plist.Ij56Kl";
    auto longerName = folder.path() / ".com.booleanmagic.ActionMenu.plist.Ab12Cd.keep";
    for (auto& file : { abandoned, held, otherFile, longerName })
        std::ofstream(file) << "partial";
    // A writer still at work holds its temporary file locked.
    int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock lock belongs to the open file description, so it also stands against a second open
    // of the file within this same process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    ASSERT_TRUE(writePlistFileAtomically(path, PlistValue(1)).ok());
    ::close(holder);
    // In byte order the dot sorts before the letter c, and Ab before Ef, so the plist comes last.
    EXPECT_EQ(folderEntries(folder.path()),
        (std::vector<std::string> { longerName.filename().string(), held.filename().string(),
            otherFile.filename().string(), path.filename().string() }));
}

TEST(PlistJSONTest, LargeIntegersAndFarDatesAreShownAsTheyAre)
{
    struct Case {
        const char* name;
        PlistValue value;
        const char* json;
    };
    // A double holds integers exactly up to 2^53, so passing through one would turn 2^64-1 into
    // 18446744073709551616. Dates appear as seconds, and a whole number keeps its ".0".
    const Case cases[] = {
        { "2^64-1", PlistValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615" },
        { "2^63", PlistValue(std::uint64_t(1) << 63), "9223372036854775808" },
        { "-2^63", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808" },
        { "date 200 years on, with a quarter second", PlistDate { 6311433600.25 },
            "{\"date\":6311433600.25}" },
        { "date 200 years before", PlistDate { -6311433600.0 }, "{\"date\":-6311433600.0}" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonFromPlist(c.value).dump(), c.json);
    }
}

} // namespace

TEST(PlistIOTest, DataOfABinaryPlistCanBePiecesOfItsBytes)
{
    foundation::PlistValue::Dictionary root;
    root.emplace(u"blob", foundation::PlistValue(foundation::Bytes { 1, 2, 3, 4, 5 }));
    root.emplace(u"name", foundation::PlistValue(u"n"));
    // Held by a shared pointer so that a value read from these bytes can share their ownership.
    auto bytes = std::make_shared<const foundation::Bytes>(
        foundation::plistToBytes(foundation::PlistValue(root), foundation::PlistFormat::Binary));
    const foundation::Bytes blob { 1, 2, 3, 4, 5 };

    // The last argument names the owner of the bytes. With it, data in the result may point into
    // them instead of being copied.
    auto shared = foundation::plistFromBytes(*bytes, {}, nullptr, bytes);
    ASSERT_TRUE(shared);
    const foundation::SharedBytes* data = shared->dataForKey(u"blob");
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, blob);
    // Together with the next line this places the whole blob inside the original bytes, its end
    // included.
    EXPECT_GE(data->data(), bytes->data());
    EXPECT_LE(data->data() + data->size(), bytes->data() + bytes->size());
    // The data holds the same owner, which keeps the bytes alive for as long as the data exists.
    EXPECT_EQ(data->owner(), bytes);

    // No owner is given, so nothing would keep the bytes alive for the value, and its data has to
    // be a copy.
    auto copied = foundation::plistFromBytes(*bytes);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, *shared);
    const foundation::SharedBytes* own = copied->dataForKey(u"blob");
    // Equal content is not enough to tell the two ways apart, so the address must lie outside the
    // source bytes.
    EXPECT_TRUE(own->data() < bytes->data() || own->data() >= bytes->data() + bytes->size());
}
