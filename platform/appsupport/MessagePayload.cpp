#include "platform/appsupport/MessagePayload.h"

#include "platform/foundation/PlistIO.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace appsupport {

using foundation::Bytes;
using foundation::Error;
using foundation::ErrorOr;
using foundation::NSString;
using foundation::PlistValue;

namespace {

constexpr char kHeader[8] = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
constexpr std::size_t kTrailerSize = 32;
// Blobs smaller than this are copied into the plist's own bytes: not worth a piece.
constexpr std::size_t kSmallBlob = 4096;

// Object types: the high nibble of an object's marker byte.
enum : std::uint8_t {
    kSimple = 0x0, // 0x08 false, 0x09 true
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kAsciiString = 0x5,
    kUnicodeString = 0x6,
    kArray = 0xA,
    kDictionary = 0xD,
};

int bytesFor(std::uint64_t value)
{
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFu ? 4 : 8;
}

std::uint64_t countObjects(const PlistValue& value)
{
    std::uint64_t count = 1;
    if (const auto* array = value.array())
        for (const auto& element : *array)
            count += countObjects(element);
    if (const auto* dictionary = value.dictionary())
        for (const auto& [key, element] : *dictionary)
            count += 1 + countObjects(element);
    return count;
}

} // namespace

// ---- Writing ----

MessagePayload::MessagePayload(const PlistValue& value)
{
    m_refSize = bytesFor(countObjects(value));
    appendOwn(kHeader, sizeof kHeader);
    std::uint64_t top = writeObject(value);

    std::uint64_t tableOffset = m_size;
    int offsetSize = bytesFor(tableOffset);
    for (std::uint64_t offset : m_offsets)
        writeInteger(offset, offsetSize);
    std::uint8_t trailer[kTrailerSize] = {};
    trailer[6] = std::uint8_t(offsetSize);
    trailer[7] = std::uint8_t(m_refSize);
    auto putBigEndian = [&](std::size_t at, std::uint64_t number) {
        for (int i = 7; i >= 0; --i, number >>= 8)
            trailer[at + std::size_t(i)] = std::uint8_t(number);
    };
    putBigEndian(8, m_offsets.size());
    putBigEndian(16, top);
    putBigEndian(24, tableOffset);
    appendOwn(trailer, sizeof trailer);
}

void MessagePayload::appendOwn(const void* bytes, std::size_t size)
{
    if (m_pieces.empty() || !m_pieces.back().own)
        m_pieces.push_back({ true, m_own.size(), nullptr, 0 });
    auto* start = static_cast<const std::uint8_t*>(bytes);
    m_own.insert(m_own.end(), start, start + size);
    m_pieces.back().size += size;
    m_size += size;
}

void MessagePayload::appendBlob(std::span<const std::uint8_t> blob)
{
    if (blob.size() < kSmallBlob) {
        appendOwn(blob.data(), blob.size());
        return;
    }
    m_pieces.push_back({ false, 0, blob.data(), blob.size() });
    m_size += blob.size();
}

void MessagePayload::writeInteger(std::uint64_t value, int bytes)
{
    std::uint8_t out[8];
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = std::uint8_t(value);
    appendOwn(out, std::size_t(bytes));
}

// A marker with its count: in the low nibble, or as an integer object after it.
void MessagePayload::writeMarker(std::uint8_t type, std::uint64_t count)
{
    if (count < 15) {
        std::uint8_t marker = std::uint8_t(type << 4 | count);
        appendOwn(&marker, 1);
        return;
    }
    int bytes = bytesFor(count);
    std::uint8_t marker[2] = { std::uint8_t(type << 4 | 0xF),
        std::uint8_t(kInteger << 4
            | (bytes == 1        ? 0
                    : bytes == 2 ? 1
                    : bytes == 4 ? 2
                                 : 3)) };
    appendOwn(marker, 2);
    writeInteger(count, bytes);
}

// Children are written before their container, so that its references are known; the
// answer is the object's index.
std::uint64_t MessagePayload::writeObject(const PlistValue& value)
{
    std::vector<std::uint64_t> references;
    if (const auto* array = value.array()) {
        for (const auto& element : *array)
            references.push_back(writeObject(element));
    } else if (const auto* dictionary = value.dictionary()) {
        for (const auto& [key, element] : *dictionary)
            references.push_back(writeObject(PlistValue(key)));
        for (const auto& [key, element] : *dictionary)
            references.push_back(writeObject(element));
    }

    m_offsets.push_back(m_size);
    if (const auto* string = value.string()) {
        const auto& units = string->units();
        bool ascii = std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; });
        writeMarker(ascii ? kAsciiString : kUnicodeString, units.size());
        std::vector<std::uint8_t> bytes;
        bytes.reserve(units.size() * (ascii ? 1 : 2));
        for (char16_t unit : units) {
            if (!ascii)
                bytes.push_back(std::uint8_t(unit >> 8));
            bytes.push_back(std::uint8_t(unit));
        }
        appendOwn(bytes.data(), bytes.size());
    } else if (const auto* data = value.data()) {
        writeMarker(kData, data->size());
        appendBlob(*data);
    } else if (const auto* integer = value.integer()) {
        // Negative numbers take all eight bytes; others the fewest of 1, 2, 4 or 8.
        auto bits = std::uint64_t(*integer);
        int bytes = *integer < 0 || bits > 0xFFFFFFFFu ? 8 : bytesFor(bits);
        std::uint8_t marker = std::uint8_t(kInteger << 4
            | (bytes == 1        ? 0
                    : bytes == 2 ? 1
                    : bytes == 4 ? 2
                                 : 3));
        appendOwn(&marker, 1);
        writeInteger(bits, bytes);
    } else if (const auto* big = value.unsignedInteger()) {
        // 2^63 and more: the sixteen-byte form, whose upper half is zero, keeps it unsigned.
        std::uint8_t marker = std::uint8_t(kInteger << 4 | 4);
        appendOwn(&marker, 1);
        writeInteger(0, 8);
        writeInteger(*big, 8);
    } else if (const auto* real = value.real()) {
        std::uint8_t marker = kReal << 4 | 3;
        appendOwn(&marker, 1);
        std::uint64_t bits;
        std::memcpy(&bits, real, 8);
        writeInteger(bits, 8);
    } else if (const auto* boolean = value.boolean()) {
        std::uint8_t marker = *boolean ? 0x09 : 0x08;
        appendOwn(&marker, 1);
    } else if (const auto* date = value.date()) {
        std::uint8_t marker = kDate << 4 | 3;
        appendOwn(&marker, 1);
        std::uint64_t bits;
        std::memcpy(&bits, &date->secondsSinceReferenceDate, 8);
        writeInteger(bits, 8);
    } else {
        writeMarker(
            value.array() ? kArray : kDictionary, value.array() ? references.size() : references.size() / 2);
        for (std::uint64_t reference : references)
            writeInteger(reference, m_refSize);
    }
    return m_offsets.size() - 1;
}

std::vector<std::span<const std::uint8_t>> MessagePayload::pieces() const
{
    std::vector<std::span<const std::uint8_t>> result;
    result.reserve(m_pieces.size());
    for (const Piece& piece : m_pieces)
        result.emplace_back(piece.own ? m_own.data() + piece.offset : piece.blob, piece.size);
    return result;
}

// ---- Reading ----

namespace {

class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, const MessagePayload::Limits& limits,
        std::shared_ptr<const void> owner)
        : m_bytes(bytes)
        , m_limits(limits)
        , m_owner(std::move(owner))
    {
    }

    ErrorOr<PlistValue> read()
    {
        auto top = readTrailer();
        if (!top)
            return top.error();
        m_onPath.assign(m_objectCount, false);
        return object(*top, 0);
    }

private:
    // Checks the header and the trailer; the answer is the top object's index.
    ErrorOr<std::uint64_t> readTrailer()
    {
        if (m_bytes.size() < sizeof kHeader + kTrailerSize
            || std::memcmp(m_bytes.data(), kHeader, sizeof kHeader) != 0)
            return Error { "not a binary plist" };
        std::size_t trailer = m_bytes.size() - kTrailerSize;
        m_offsetSize = m_bytes[trailer + 6];
        m_refSize = m_bytes[trailer + 7];
        m_objectCount = bigEndian(trailer + 8, 8);
        std::uint64_t top = bigEndian(trailer + 16, 8);
        m_tableOffset = bigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8 || m_objectCount == 0
            || top >= m_objectCount || m_tableOffset < sizeof kHeader || m_tableOffset > trailer
            || m_objectCount > (trailer - m_tableOffset) / m_offsetSize)
            return Error { "binary plist trailer out of bounds" };
        return top;
    }

    std::uint64_t bigEndian(std::size_t at, std::size_t size) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = value << 8 | m_bytes[at + i];
        return value;
    }

    // Whether [at, at + size) lies in the object area (before the offset table).
    bool inObjects(std::uint64_t at, std::uint64_t size) const
    {
        return at <= m_tableOffset && size <= m_tableOffset - at;
    }

    // The count of a marker at `at`, and where the object's body begins.
    bool count(std::uint64_t at, std::uint64_t& count, std::uint64_t& body) const
    {
        std::uint8_t low = m_bytes[at] & 0xF;
        if (low != 0xF) {
            count = low;
            body = at + 1;
            return true;
        }
        if (!inObjects(at + 1, 1) || m_bytes[at + 1] >> 4 != kInteger)
            return false;
        std::size_t size = std::size_t(1) << (m_bytes[at + 1] & 0xF);
        if (size > 8 || !inObjects(at + 2, size))
            return false;
        count = bigEndian(at + 2, size);
        body = at + 2 + size;
        return true;
    }

    bool spend(std::uint64_t bytes)
    {
        if (++m_objectsOut > m_limits.maxObjects || bytes > m_limits.maxBytes - m_bytesOut)
            return false;
        m_bytesOut += bytes;
        return true;
    }

    ErrorOr<PlistValue> object(std::uint64_t index, std::size_t depth)
    {
        if (depth > m_limits.maxDepth)
            return Error { "binary plist nested too deep" };
        if (m_onPath[index])
            return Error { "binary plist refers back to itself" };
        std::uint64_t at = bigEndian(m_tableOffset + index * m_offsetSize, m_offsetSize);
        if (at < sizeof kHeader || !inObjects(at, 1))
            return Error { "binary plist object out of bounds" };
        if (!spend(0))
            return Error { "binary plist has too many objects" };

        std::uint8_t marker = m_bytes[at];
        std::uint8_t type = marker >> 4;
        switch (type) {
        case kSimple:
            if (marker == 0x08 || marker == 0x09)
                return PlistValue(marker == 0x09);
            return Error { "binary plist object of an unknown kind" };
        case kInteger: {
            std::size_t size = std::size_t(1) << (marker & 0xF);
            if (size > 16 || !inObjects(at + 1, size))
                return Error { "binary plist integer out of bounds" };
            if (size == 16) { // written for unsigned values above 2^63
                if (bigEndian(at + 1, 8) != 0)
                    return Error { "binary plist integer too large" };
                return PlistValue(std::uint64_t(bigEndian(at + 9, 8)));
            }
            return PlistValue(std::int64_t(bigEndian(at + 1, size)));
        }
        case kReal:
        case kDate: {
            std::size_t size = std::size_t(1) << (marker & 0xF);
            if ((size != 4 && size != 8) || (type == kDate && size != 8) || !inObjects(at + 1, size))
                return Error { "binary plist real out of bounds" };
            double number;
            if (size == 4) {
                auto bits = std::uint32_t(bigEndian(at + 1, 4));
                float single;
                std::memcpy(&single, &bits, 4);
                number = single;
            } else {
                std::uint64_t bits = bigEndian(at + 1, 8);
                std::memcpy(&number, &bits, 8);
            }
            return type == kDate ? PlistValue(foundation::PlistDate { number }) : PlistValue(number);
        }
        case kData:
        case kAsciiString:
        case kUnicodeString: {
            std::uint64_t length, body;
            if (!count(at, length, body))
                return Error { "binary plist length out of bounds" };
            std::uint64_t size = type == kUnicodeString ? length * 2 : length;
            if (length > m_tableOffset || !inObjects(body, size) || !spend(size))
                return Error { "binary plist data out of bounds" };
            const std::uint8_t* start = m_bytes.data() + body;
            if (type == kData) {
                if (m_owner)
                    return PlistValue(foundation::SharedBytes(m_owner, { start, std::size_t(size) }));
                return PlistValue(Bytes(start, start + size));
            }
            if (type == kAsciiString)
                return PlistValue(
                    NSString::fromUTF8(std::string_view(reinterpret_cast<const char*>(start), size)));
            std::u16string units(length, u'\0');
            for (std::uint64_t i = 0; i < length; ++i)
                units[i] = char16_t(start[2 * i] << 8 | start[2 * i + 1]);
            return PlistValue(NSString(std::move(units)));
        }
        case kArray:
        case kDictionary:
            return container(type, at, index, depth);
        default:
            return Error { "binary plist object of an unsupported kind" };
        }
    }

    ErrorOr<PlistValue> container(std::uint8_t type, std::uint64_t at, std::uint64_t index, std::size_t depth)
    {
        std::uint64_t entries, body;
        if (!count(at, entries, body))
            return Error { "binary plist length out of bounds" };
        std::uint64_t references = type == kDictionary ? entries * 2 : entries;
        if (entries > m_tableOffset || !inObjects(body, references * m_refSize))
            return Error { "binary plist container out of bounds" };
        auto reference = [&](std::uint64_t i) { return bigEndian(body + i * m_refSize, m_refSize); };
        for (std::uint64_t i = 0; i < references; ++i)
            if (reference(i) >= m_objectCount)
                return Error { "binary plist reference out of bounds" };

        m_onPath[index] = true;
        PlistValue result;
        if (type == kArray) {
            PlistValue::Array array;
            array.reserve(entries);
            for (std::uint64_t i = 0; i < entries; ++i) {
                auto element = object(reference(i), depth + 1);
                if (!element)
                    return element;
                array.push_back(std::move(element).value());
            }
            result = PlistValue(std::move(array));
        } else {
            PlistValue::Dictionary dictionary;
            for (std::uint64_t i = 0; i < entries; ++i) {
                auto key = object(reference(i), depth + 1);
                if (!key)
                    return key;
                if (!key->string())
                    return Error { "binary plist dictionary key is not a string" };
                auto element = object(reference(entries + i), depth + 1);
                if (!element)
                    return element;
                dictionary.insert_or_assign(*key->string(), std::move(element).value());
            }
            result = PlistValue(std::move(dictionary));
        }
        m_onPath[index] = false;
        return result;
    }

    std::span<const std::uint8_t> m_bytes;
    MessagePayload::Limits m_limits;
    std::shared_ptr<const void> m_owner;
    std::size_t m_offsetSize = 0;
    std::size_t m_refSize = 0;
    std::uint64_t m_objectCount = 0;
    std::uint64_t m_tableOffset = 0;
    std::vector<bool> m_onPath;
    std::uint64_t m_bytesOut = 0;
    std::uint64_t m_objectsOut = 0;
};

} // namespace

ErrorOr<PlistValue> MessagePayload::decode(
    std::span<const std::uint8_t> bytes, const Limits& limits, std::shared_ptr<const void> owner)
{
    // The shape first, in time linear in the objects: a few hundred bytes whose arrays
    // hold the next one twice would otherwise be unfolded up to the object bound before
    // they are refused. Bytes are counted as they are handed out below.
    foundation::PlistLimits shape { limits.maxDepth, std::numeric_limits<std::size_t>::max(),
        std::size_t(limits.maxObjects) };
    if (auto checked = foundation::checkBinaryPlist(bytes, shape); !checked)
        return checked.error();
    return Reader(bytes, limits, std::move(owner)).read();
}

} // namespace appsupport
