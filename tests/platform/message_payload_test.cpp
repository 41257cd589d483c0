/*
 * Encodes values with MessagePayload, decodes them again, and compares the outcome both with the
 * value sent and with what plistToBytes and plistFromBytes make of it. Plists built by hand or
 * damaged at random then try the decoder on bytes no encoder would write. Some tests compare
 * addresses instead of contents, because a payload's pieces may point into its value and decoded
 * blobs may point into the received bytes.
 */
#include "platform/appsupport/internal/MessagePayload.h"
#include "platform/foundation/internal/PlistIO.h"
#include "tests/support/ExactValues.h"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>

using appsupport::MessagePayload;
using namespace foundation;

namespace {

// Joins the pieces in order, giving the bytes a receiver would see, and checks on every use that
// size() is the sum of the pieces.
Bytes flatten(const MessagePayload& payload)
{
    Bytes bytes;
    for (auto piece : payload.pieces())
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    EXPECT_EQ(bytes.size(), payload.size());
    return bytes;
}

// The temporary payload lives until flatten has returned, so its pieces stay valid while they are
// copied.
Bytes encode(const PlistValue& value)
{
    return flatten(MessagePayload(value));
}

// Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on. As 31 is odd, all 256 values appear before
// the sequence repeats, so shifted or swapped bytes show up in a comparison.
Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = std::uint8_t(i * 31 + 7);
    return bytes;
}

struct Case {
    const char* what;
    PlistValue value;
};

std::vector<Case> roundTripCases()
{
    PlistValue::Array many;
    for (int i = 0; i < 70'000; ++i) // more objects than 16-bit references reach
        many.emplace_back(i);
    PlistValue::Dictionary wide;
    // A marker has four bits for the count, and 15 in them means that the count follows as an
    // integer. Forty entries therefore need the longer form.
    for (int i = 0; i < 40; ++i)
        wide[NSString::fromUTF8("key" + std::to_string(i))] = PlistValue(NSString(u"v"));
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Twitter"));
    request.setObjectForKey(u"text", NSString(u""));
    request.setObjectForKey(u"images", PlistValue::Array { pattern(10), pattern(100'000), Bytes {} });
    // The integers sit at the edges of the stored widths: 255 is the last to fit one byte, 65535
    // two, 0xFFFFFFFF four, and 0x100000000 is the first to need eight. 2^63 and 2^64-1 are passed
    // as unsigned because no signed 64-bit integer holds them.
    return {
        { "ASCII string", NSString(u"hello") },
        { "string beyond ASCII, with a surrogate pair",
            NSString(u"Gr\u00fc\u00dfe \u4f60\u597d \U0001F600") },
        { "empty string", NSString(u"") },
        { "long string", NSString(std::u16string(1000, u'x')) },
        { "small blob", pattern(100) },
        { "blob sent in place", pattern(1 << 20) },
        { "empty blob", Bytes {} },
        { "zero", 0 },
        { "one byte", 255 },
        { "two bytes", 65535 },
        { "four bytes", std::int64_t(0xFFFFFFFF) },
        { "eight bytes", std::int64_t(0x100000000) },
        { "largest", std::numeric_limits<std::int64_t>::max() },
        { "2^63", PlistValue(std::uint64_t(1) << 63) },
        { "2^64-1", PlistValue(std::numeric_limits<std::uint64_t>::max()) },
        { "minus one", -1 },
        { "smallest", std::numeric_limits<std::int64_t>::min() },
        { "real", 0.5 },
        { "huge real", -1e300 },
        { "true", true },
        { "false", false },
        { "date", PlistDate { 123456.75 } },
        { "empty array", PlistValue::Array {} },
        { "empty dictionary", PlistValue::Dictionary {} },
        { "many objects", many },
        { "dictionary past the marker's count", wide },
        { "share request", request },
        { "nested", PlistValue::Array { PlistValue::Array { PlistValue::Array { request } }, request } },
    };
}

} // namespace

TEST(MessagePayload, ValuesRoundTripAndReadTheSameThroughLibplist)
{
    for (const auto& c : roundTripCases()) {
        SCOPED_TRACE(c.what);
        Bytes bytes = encode(c.value);
        auto decoded = MessagePayload::decode(bytes);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_TRUE(*decoded == c.value);

        // The same format as everyone's binary plists, both ways.
        auto byLibplist = plistFromBytes(bytes);
        ASSERT_TRUE(byLibplist) << byLibplist.error().message;
        EXPECT_TRUE(*byLibplist == c.value);
        // The other direction: these bytes were not laid out by MessagePayload, so decode cannot
        // lean on its own encoder's habits.
        auto fromLibplist = MessagePayload::decode(plistToBytes(c.value, PlistFormat::Binary));
        ASSERT_TRUE(fromLibplist) << fromLibplist.error().message;
        EXPECT_TRUE(*fromLibplist == c.value);
    }
}

// A request from another app holds whatever values it likes; they arrive as sent.
TEST(MessagePayload, ExactValuesArriveBitForBit)
{
    for (const auto& c : vellora::test::exactCases()) {
        SCOPED_TRACE(c.name);
        auto decoded = MessagePayload::decode(encode(c.value));
        ASSERT_TRUE(decoded) << decoded.error().message;
        // Compared by bits because == on floating-point numbers takes 0.0 and -0.0 for equal and a
        // NaN for different from itself.
        EXPECT_TRUE(vellora::test::sameBits(*decoded, c.value)) << vellora::test::describe(*decoded);
        auto fromFile = MessagePayload::decode(plistToBytes(c.value, PlistFormat::Binary));
        ASSERT_TRUE(fromFile) << fromFile.error().message;
        EXPECT_TRUE(vellora::test::sameBits(*fromFile, c.value)) << vellora::test::describe(*fromFile);
    }
}

TEST(MessagePayload, LargeBlobsAreSentFromWhereTheyAre)
{
    PlistValue value(PlistValue::Array { pattern(1 << 20), pattern(10) });
    MessagePayload payload(value);
    // A reference into value, which must outlive the payload for the address comparison to mean
    // anything.
    const auto& big = *(*value.array())[0].data();
    bool inPlace = false;
    // Address and length must both match: the blob is a piece of its own, not part of a larger
    // buffer it was copied into.
    for (auto piece : payload.pieces())
        inPlace = inPlace || (piece.data() == big.data() && piece.size() == big.size());
    EXPECT_TRUE(inPlace);

    // Read back with the bytes' owner, every blob is a piece of the bytes; without, a copy.
    auto bytes = std::make_shared<const Bytes>(flatten(payload));
    auto inBytes = [&](const SharedBytes& blob) {
        return blob.data() >= bytes->data() && blob.data() + blob.size() <= bytes->data() + bytes->size();
    };
    // The third argument shares ownership of the bytes being decoded. It must own the very buffer
    // passed first, or the blobs would point into memory that nothing keeps alive.
    auto shared = MessagePayload::decode(*bytes, {}, bytes);
    auto copied = MessagePayload::decode(*bytes);
    ASSERT_TRUE(shared && copied);
    EXPECT_TRUE(*shared == value && *copied == value);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(inBytes(*(*shared->array())[i].data()));
        EXPECT_FALSE(inBytes(*(*copied->array())[i].data()));
    }

    // The pieces keep the bytes alive.
    std::weak_ptr<const Bytes> watch = bytes;
    bytes.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(*shared == value);
    // Storing an error destroys the decoded value and its blobs, the last owners of the bytes, so
    // the buffer must now be gone.
    shared = device::Error { "gone" };
    EXPECT_TRUE(watch.expired());
}

namespace {

// A binary plist made by hand from its objects, with one-byte offsets and references.
Bytes handMade(const std::vector<Bytes>& objects, std::uint8_t top = 0)
{
    // The layout is an 8-byte header, the objects, the offset table, then a 32-byte trailer.
    // Offsets are cut to one byte, so header and objects together must stay below 256 bytes; the
    // longest list here, the 100 nested arrays, puts the table at 8 + 99 * 2 + 1 = 207.
    Bytes bytes = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
    Bytes offsets;
    for (const auto& object : objects) {
        offsets.push_back(std::uint8_t(bytes.size()));
        bytes.insert(bytes.end(), object.begin(), object.end());
    }
    std::uint8_t table = std::uint8_t(bytes.size());
    bytes.insert(bytes.end(), offsets.begin(), offsets.end());
    // Bytes 6 and 7 give the widths of offsets and references. Three big-endian 64-bit numbers
    // follow: object count, top object and table position. All are small here, so only the last
    // byte of each is set.
    Bytes trailer(32, 0);
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = std::uint8_t(objects.size());
    trailer[23] = top;
    trailer[31] = table;
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

} // namespace

TEST(MessagePayload, HostileBytesAreRefused)
{
    // Object i is an array holding only object i + 1, and object 99 is an empty array: 100 levels
    // without any cycle, so only a limit on depth can refuse it.
    std::vector<Bytes> deep;
    for (std::uint8_t i = 0; i < 100; ++i)
        deep.push_back(i < 99 ? Bytes { 0xA1, std::uint8_t(i + 1) } : Bytes { 0xA0 });
    // Each level refers twice to the next: 2^40 objects once expanded.
    std::vector<Bytes> doubling;
    for (std::uint8_t i = 0; i < 40; ++i)
        doubling.push_back(Bytes { 0xA2, std::uint8_t(i + 1), std::uint8_t(i + 1) });
    // The leaf, a plain true. The 41 objects take just 121 bytes.
    doubling.push_back(Bytes { 0x09 });

    // In a marker the high four bits give the kind and the low four a count or size. So 0x5F 0x10
    // 0xFF announces 255 characters where one follows, 0x4F 0x51 puts a string where the count's
    // integer belongs, and 0x15 is an integer of 2^5 = 32 bytes.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        { "empty", {} },
        { "not a plist", { 'h', 'e', 'l', 'l', 'o' } },
        { "array holding itself", handMade({ { 0xA1, 0x00 } }) },
        { "cycle of two", handMade({ { 0xA1, 0x01 }, { 0xA1, 0x00 } }) },
        { "reference past the objects", handMade({ { 0xA1, 0x05 } }) },
        { "top past the objects", handMade({ { 0x09 } }, 3) },
        { "string longer than the bytes", handMade({ { 0x5F, 0x10, 0xFF, 'a' } }) },
        { "count of a bad kind", handMade({ { 0x4F, 0x51, 0x01 } }) },
        { "key that is no string", handMade({ { 0xD1, 0x01, 0x02 }, { 0x10, 0x01 }, { 0x09 } }) },
        { "unknown kind", handMade({ { 0x70 } }) },
        { "integer of 32 bytes", handMade({ { 0x15, 0x00 } }) },
        { "nested too deep", handMade(deep) },
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(MessagePayload::decode(bytes));
    }

    // Objects shared over and over count each time they are handed out; a lower bound
    // than the default keeps the test quick.
    MessagePayload::Limits limits;
    limits.maxObjects = 10'000;
    EXPECT_FALSE(MessagePayload::decode(handMade(doubling), limits));
    // Keeps levels 0 to 9 and turns object 10 into a leaf, since it would otherwise refer to an
    // object 11 that is no longer there. Expanded, that is 1 + 2 + ... + 1024 = 2047 objects,
    // within the 10,000.
    doubling.resize(11);
    doubling.back() = Bytes { 0x09 };
    EXPECT_TRUE(MessagePayload::decode(handMade(doubling), limits)); // 2^10 leaves are fine
}

TEST(MessagePayload, DataObjectsLaidOverOneAnotherReadAsTheOneReferredTo)
{
    // One data object of 64 bytes, each of which is itself the marker of a data object of
    // 14 bytes; the offset table lists the big one and 50 of the small ones inside it.
    Bytes bytes = { 'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x4F, 0x10, 0x40 };
    bytes.insert(bytes.end(), 64, 0x4E);
    std::uint8_t table = std::uint8_t(bytes.size());
    bytes.push_back(8);
    // The contents start at 11, after the 8-byte header and a 3-byte marker and count. The last
    // small object starts at 60 and its 14 bytes end at 74, the final byte of the big one, so 50
    // is the most that fit.
    for (std::uint8_t k = 0; k < 50; ++k)
        bytes.push_back(std::uint8_t(11 + k));
    Bytes trailer(32, 0);
    trailer[6] = 1;
    trailer[7] = 1;
    // One big object and 50 small ones. Byte 23 stays 0, which makes the big one the top object.
    trailer[15] = 51;
    trailer[31] = table;
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());

    auto owner = std::make_shared<const Bytes>(bytes);
    auto decoded = MessagePayload::decode(*owner, {}, owner);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->data());
    EXPECT_EQ(decoded->data()->size(), 64u);
    EXPECT_EQ(decoded->data()->data(), owner->data() + 11);
}

TEST(MessagePayload, MangledPayloadsNeverCrash)
{
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Mail"));
    request.setObjectForKey(
        u"urls", PlistValue::Array { NSString(u"https://a.example/"), NSString(u"\u00e9") });
    request.setObjectForKey(u"images", PlistValue::Array { pattern(64), 5, 2.5, true });
    Bytes good = encode(request);
    // A fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(1);
    for (int round = 0; round < 20'000; ++round) {
        Bytes bytes = good;
        // Overwrites one to four bytes at random places; about one round in eight also cuts the
        // end off, possibly down to nothing.
        for (int flips = 1 + int(random() % 4); flips > 0; --flips)
            bytes[random() % bytes.size()] = std::uint8_t(random());
        if (random() % 8 == 0)
            bytes.resize(random() % bytes.size());
        auto owner = std::make_shared<const Bytes>(bytes);
        auto decoded = MessagePayload::decode(*owner, {}, owner);
        // Refusing and decoding are both fine. A value that does come out must encode again, with
        // flatten checking its size.
        if (decoded)
            (void)encode(*decoded); // whatever came out is a value like any other
    }
}

// A payload that takes its value writes the same bytes as one that reads it, and keeps
// its blobs where they were.
TEST(MessagePayload, APayloadGivenItsValueWritesTheSameBytes)
{
    for (const auto& c : roundTripCases()) {
        SCOPED_TRACE(c.what);
        // A copy, because the payload takes this one over while c.value is still needed for the
        // comparison.
        PlistValue given = c.value;
        std::vector<const std::uint8_t*> blobs;
        if (const auto* array = given.array())
            for (const auto& element : *array)
                if (const auto* data = element.data(); data && data->size() >= 4096)
                    blobs.push_back(data->data());
        MessagePayload payload(std::move(given));
        EXPECT_EQ(flatten(payload), encode(c.value));
        for (const std::uint8_t* blob : blobs) {
            bool inPlace = false;
            for (auto piece : payload.pieces())
                inPlace = inPlace || piece.data() == blob;
            EXPECT_TRUE(inPlace);
        }
    }
}
