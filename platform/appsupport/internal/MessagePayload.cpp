#include "platform/appsupport/internal/MessagePayload.h"

#include "platform/foundation/internal/PlistIO.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace appsupport {

using device::Error;
using device::ErrorOr;
using foundation::Bytes;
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
    write(value);
}

MessagePayload::MessagePayload(PlistValue&& value)
    : m_value(std::move(value))
{
    write(m_value);
}

// What the plist's own bytes can come to: every object at its widest (a marker and a
// nine-byte count, an eight-byte offset), two bytes a string's unit, small blobs copied,
// eight bytes a reference. Room for them is taken at once, so nothing is copied twice.
std::uint64_t MessagePayload::ownBytesAtMost(const PlistValue& value)
{
    constexpr std::uint64_t kObject = 1 + 9 + 8;
    std::uint64_t bytes = kObject;
    if (const auto* string = value.string())
        bytes += 2 * std::uint64_t(string->length());
    else if (const auto* data = value.data())
        bytes += data->size() < kSmallBlob ? data->size() : 0;
    else if (!value.array() && !value.dictionary())
        bytes += 16; // a number, a date or a boolean
    if (const auto* array = value.array())
        for (const auto& element : *array)
            bytes += 8 + ownBytesAtMost(element);
    if (const auto* dictionary = value.dictionary())
        for (const auto& [key, element] : *dictionary)
            bytes += 16 + kObject + 2 * std::uint64_t(key.length()) + ownBytesAtMost(element);
    return bytes;
}

void MessagePayload::write(const PlistValue& value)
{
    m_refSize = bytesFor(countObjects(value));
    m_own.reserve(sizeof kHeader + ownBytesAtMost(value) + kTrailerSize);
    appendOwn(kHeader, sizeof kHeader);
    std::uint64_t top = &value == &m_value ? writeObject(m_value) : writeObject(value);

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

std::uint8_t* MessagePayload::appendOwnSpace(std::size_t size)
{
    if (m_pieces.empty() || !m_pieces.back().own)
        m_pieces.push_back({ true, m_own.size(), nullptr, 0 });
    m_own.resize(m_own.size() + size);
    m_pieces.back().size += size;
    m_size += size;
    return m_own.data() + m_own.size() - size;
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
template <class Value> std::uint64_t MessagePayload::writeObject(Value& value)
{
    std::vector<std::uint64_t> references;
    if (auto* array = value.array()) {
        for (auto& element : *array)
            references.push_back(writeObject(element));
    } else if (auto* dictionary = value.dictionary()) {
        for (const auto& [key, element] : *dictionary) {
            const PlistValue keyValue(key);
            references.push_back(writeObject(keyValue));
        }
        for (auto& [key, element] : *dictionary)
            references.push_back(writeObject(element));
    }

    m_offsets.push_back(m_size);
    if (const auto* string = value.string()) {
        const auto& units = string->units();
        bool ascii = std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; });
        writeMarker(ascii ? kAsciiString : kUnicodeString, units.size());
        std::uint8_t* out = appendOwnSpace(units.size() * (ascii ? 1 : 2));
        for (char16_t unit : units) {
            if (!ascii)
                *out++ = std::uint8_t(unit >> 8);
            *out++ = std::uint8_t(unit);
        }
        // A string of m_value is read no more: a number in its place lets its units go
        // (an empty string would keep their buffer).
        if constexpr (!std::is_const_v<Value>)
            value = PlistValue(false);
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

// The foundation's binary plist reader: the shape is checked first, in time linear in the
// objects, so a few hundred bytes whose arrays hold the next one twice are refused before
// anything is built; blobs come out as pieces of the bytes when their owner is known.
ErrorOr<PlistValue> MessagePayload::decode(
    std::span<const std::uint8_t> bytes, const Limits& limits, std::shared_ptr<const void> owner)
{
    foundation::PlistLimits bounds { limits.maxDepth, std::size_t(limits.maxBytes),
        std::size_t(limits.maxObjects) };
    return foundation::binaryPlistFromBytes(bytes, bounds, std::move(owner));
}

} // namespace appsupport
