#include "platform/foundation/internal/PlistIO.h"

#include "platform/device/FileError.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation {

using device::Error;
using device::ErrorOr;

namespace {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

Error failure(std::string message)
{
    return Error { std::move(message) };
}

// `action` ("read", "write") failed on `path` with errno.
Error systemFailure(std::string_view action, const std::filesystem::path& path)
{
    return device::fileError(action, path, errno);
}

// ---- Checks on the raw bytes, before libplist walks them ----

// The deepest element nesting of an XML document and its count of elements, found by a
// plain scan of its tags. libplist's own parser has no depth limit and builds a node for
// every element, so a document nested too deep or holding too many elements must never
// reach it. Comments, CDATA sections and declarations are skipped whole.
struct XmlShape {
    std::size_t depth = 0;
    std::size_t elements = 0;
};

XmlShape xmlShape(std::string_view xml)
{
    XmlShape shape;
    std::size_t depth = 0;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        std::size_t found = xml.find(end, i);
        i = found == std::string_view::npos ? xml.size() : found + end.size();
    };
    while (i < xml.size()) {
        std::size_t open = xml.find('<', i);
        if (open == std::string_view::npos)
            break;
        i = open + 1;
        std::string_view rest = xml.substr(open);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            skipPast(">");
            depth = depth ? depth - 1 : 0;
        } else {
            std::size_t close = xml.find('>', i);
            if (close == std::string_view::npos)
                break;
            bool selfClosing = xml[close - 1] == '/';
            i = close + 1;
            ++shape.elements;
            if (!selfClosing)
                shape.depth = std::max(shape.depth, ++depth);
        }
    }
    return shape;
}

// ---- Binary plists ("bplist00") ----
//
// Read and written here rather than by libplist: the libplist of this platform keeps
// strings as C strings (a U+0000 cuts them, in keys too), drops unpaired surrogates,
// takes and gives dates as 32-bit seconds and writes every integer signed. The format
// itself carries all of these, and so do the files the phone writes.

constexpr std::string_view s_binaryMagic = "bplist00";

enum BinaryType : std::uint8_t {
    kSimple = 0x0, // 0x08 false, 0x09 true
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kAsciiString = 0x5,
    kUnicodeString = 0x6,
    kArray = 0xA,
    kSet = 0xC, // read as an array
    kDictionary = 0xD,
};

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// A binary plist's trailer, offset table and objects. `read` first walks the object graph
// from the root without recursion and without building anything: it refuses a reference
// back to an object still being visited (a cycle), nesting past the depth limit, and a
// tree that would expand past the limits on objects and bytes. Objects shared by several
// containers count each time they are reached, so a few hundred bytes of arrays holding
// the next one twice are refused here, before any memory is taken for them. Only then
// are the values built.
class BinaryPlistReader {
public:
    BinaryPlistReader(std::span<const std::uint8_t> bytes, const PlistLimits& limits,
        std::shared_ptr<const void> owner = nullptr)
        : m_bytes(bytes)
        , m_limits(limits)
        , m_owner(std::move(owner))
    {
    }

    ErrorOr<PlistValue> read()
    {
        if (auto trailer = readTrailer(); !trailer)
            return trailer.error();
        if (auto measured = measure(); !measured)
            return measured.error();
        return decode(m_root, 0);
    }

    // The same checks, nothing built.
    ErrorOr<void> check()
    {
        if (auto trailer = readTrailer(); !trailer)
            return trailer.error();
        return measure();
    }

private:
    static constexpr std::size_t s_headerSize = 8;
    static constexpr std::size_t s_trailerSize = 32;

    struct ObjectHeader {
        std::uint8_t marker;
        std::uint8_t type;
        std::uint64_t count; // elements of a container, bytes or UTF-16 units of a string
        std::size_t contents; // where the references, bytes or characters begin
    };

    std::uint64_t readBigEndian(std::size_t offset, std::size_t size) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = (value << 8) | m_bytes[offset + i];
        return value;
    }

    ErrorOr<void> readTrailer()
    {
        if (m_bytes.size() < s_headerSize + s_trailerSize + 1)
            return failure("binary plist too short");
        std::size_t trailer = m_bytes.size() - s_trailerSize;
        m_offsetSize = m_bytes[trailer + 6];
        m_refSize = m_bytes[trailer + 7];
        std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
        m_root = readBigEndian(trailer + 16, 8);
        std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return failure("binary plist with bad offset or reference size");
        if (objectCount == 0 || m_root >= objectCount)
            return failure("binary plist with bad object count or root");
        if (tableOffset < s_headerSize || tableOffset > trailer
            || objectCount > (trailer - tableOffset) / m_offsetSize)
            return failure("binary plist with bad offset table");
        // Every object of a plist is reached at least once, so one holding more objects
        // than the limit is refused before any state is taken for them.
        if (objectCount > m_limits.maxObjects)
            return failure("plist holds too many objects");
        m_objectCount = std::size_t(objectCount);
        m_tableOffset = std::size_t(tableOffset);
        return {};
    }

    // The marker of `object` and its count, which takes the next integer object when the
    // marker's own four bits do not suffice; the contents are checked to lie in the
    // object area.
    ErrorOr<ObjectHeader> header(std::uint64_t object) const
    {
        std::uint64_t offset
            = readBigEndian(m_tableOffset + std::size_t(object) * m_offsetSize, m_offsetSize);
        if (offset < s_headerSize || offset >= m_tableOffset)
            return failure("binary plist object outside the object area");
        std::uint8_t marker = m_bytes[offset];
        ObjectHeader head { marker, std::uint8_t(marker >> 4), std::uint64_t(marker & 0x0F),
            std::size_t(offset) + 1 };
        bool hasCount = head.type == kData || head.type == kAsciiString || head.type == kUnicodeString
            || head.type == kArray || head.type == kSet || head.type == kDictionary;
        if (hasCount && head.count == 0x0F) {
            std::size_t position = head.contents;
            if (position >= m_tableOffset || (m_bytes[position] >> 4) != kInteger
                || (m_bytes[position] & 0x0F) > 3)
                return failure("binary plist with a bad element count");
            std::size_t countSize = std::size_t(1) << (m_bytes[position] & 0x0F);
            if (countSize > m_tableOffset - position - 1)
                return failure("binary plist with a bad element count");
            head.count = readBigEndian(position + 1, countSize);
            head.contents = position + 1 + countSize;
        }
        std::uint64_t available = m_tableOffset - head.contents;
        switch (head.type) {
        case kSimple:
            if (marker != 0x08 && marker != 0x09)
                return failure("plist value of an unsupported type");
            return head;
        case kInteger:
        case kReal:
        case kDate: {
            std::size_t size = std::size_t(1) << (marker & 0x0F);
            bool sizeKnown = head.type == kInteger ? size <= 16
                : head.type == kReal               ? (size == 4 || size == 8)
                                                   : size == 8;
            if ((marker & 0x0F) > 4 || !sizeKnown || size > available)
                return failure("binary plist number past the object area");
            head.count = size;
            return head;
        }
        case kData:
        case kAsciiString:
            if (head.count > available)
                return failure("binary plist data or string past the object area");
            return head;
        case kUnicodeString:
            if (head.count > available / 2)
                return failure("binary plist string past the object area");
            return head;
        case kArray:
        case kSet:
        case kDictionary: {
            std::uint64_t refs = head.type == kDictionary ? 2 : 1;
            if (head.count > available / m_refSize / refs)
                return failure("binary plist container past the object area");
            return head;
        }
        default:
            return failure("plist value of an unsupported type");
        }
    }

    std::uint64_t reference(const ObjectHeader& head, std::uint64_t i) const
    {
        return readBigEndian(head.contents + std::size_t(i) * m_refSize, m_refSize);
    }

    static bool isContainer(const ObjectHeader& head)
    {
        return head.type == kArray || head.type == kSet || head.type == kDictionary;
    }

    static std::uint64_t referenceCount(const ObjectHeader& head)
    {
        return head.type == kDictionary ? head.count * 2 : head.count;
    }

    // A 16-byte integer is written for unsigned values of 2^63 and more; read back, it
    // must fit in 64 bits, signed or unsigned.
    std::optional<PlistValue> wideInteger(const ObjectHeader& head) const
    {
        std::uint64_t high = readBigEndian(head.contents, 8);
        std::uint64_t low = readBigEndian(head.contents + 8, 8);
        if (high == 0)
            return PlistValue(low);
        if (high == ~std::uint64_t(0) && (low >> 63) != 0)
            return PlistValue(std::int64_t(low));
        return std::nullopt;
    }

    // The bytes a scalar takes once read: its characters as UTF-16 or its data.
    static std::uint64_t expandedBytes(const ObjectHeader& head)
    {
        if (head.type == kAsciiString || head.type == kUnicodeString)
            return head.count * 2;
        return head.type == kData ? head.count : 0;
    }

    // Depth, cycles and the expanded size, from the root. Each object's expanded count
    // and bytes are kept once known, so the walk is linear in the file.
    ErrorOr<void> measure()
    {
        enum class State : std::uint8_t { Unvisited, Visiting, Done };
        struct Frame {
            std::uint64_t object;
            ObjectHeader head;
            std::uint64_t next = 0;
        };
        std::vector<State> state(m_objectCount, State::Unvisited);
        std::vector<std::uint32_t> height(m_objectCount, 0); // containers on the longest chain below
        std::vector<std::uint64_t> objects(m_objectCount, 0);
        std::vector<std::uint64_t> bytes(m_objectCount, 0);
        std::vector<Frame> stack;

        // Reaching `object` at `depth`: a scalar is measured at once, a container pushed.
        auto reach = [&](std::uint64_t object, std::size_t depth, bool isKey) -> ErrorOr<void> {
            if (isKey) {
                auto head = header(object);
                if (!head)
                    return head.error();
                if (head->type != kAsciiString && head->type != kUnicodeString)
                    return failure("binary plist dictionary key that is no string");
            }
            if (state[object] == State::Visiting)
                return failure("binary plist with a reference cycle");
            if (state[object] == State::Done) {
                if (depth + height[object] > m_limits.maxDepth)
                    return failure("plist nested too deep");
                return {};
            }
            if (depth > m_limits.maxDepth)
                return failure("plist nested too deep");
            auto head = header(object);
            if (!head)
                return head.error();
            if (isContainer(*head)) {
                state[object] = State::Visiting;
                stack.push_back({ object, *head });
                return {};
            }
            if (head->type == kInteger && head->count == 16 && !wideInteger(*head))
                return failure("binary plist integer outside 64 bits");
            state[object] = State::Done;
            objects[object] = 1;
            bytes[object] = expandedBytes(*head);
            return {};
        };

        if (auto root = reach(m_root, 0, false); !root)
            return root;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            std::uint64_t total = referenceCount(frame.head);
            if (frame.next == total) {
                std::uint64_t object = frame.object;
                std::uint64_t count = 1;
                std::uint64_t size = 0;
                std::uint32_t tallest = 0;
                for (std::uint64_t i = 0; i < total; ++i) {
                    std::uint64_t child = reference(frame.head, i);
                    count = saturatingAdd(count, objects[child]);
                    size = saturatingAdd(size, bytes[child]);
                    tallest = std::max(tallest, height[child] + 1);
                }
                objects[object] = count;
                bytes[object] = size;
                height[object] = tallest;
                state[object] = State::Done;
                stack.pop_back();
                if (count > m_limits.maxObjects)
                    return failure("plist holds too many objects once expanded");
                if (size > m_limits.maxBytes)
                    return failure("plist too large once expanded");
                continue;
            }
            std::uint64_t i = frame.next++;
            std::uint64_t child = reference(frame.head, i);
            if (child >= m_objectCount)
                return failure("binary plist reference to a missing object");
            bool isKey = frame.head.type == kDictionary && i < frame.head.count;
            if (auto reached = reach(child, stack.size(), isKey); !reached)
                return reached;
        }
        return {};
    }

    NSString decodeString(const ObjectHeader& head) const
    {
        const std::uint8_t* start = m_bytes.data() + head.contents;
        std::size_t count = std::size_t(head.count);
        if (head.type == kUnicodeString) {
            std::u16string units(count, u'\0');
            for (std::size_t i = 0; i < count; ++i)
                units[i] = char16_t(start[2 * i] << 8 | start[2 * i + 1]);
            return NSString(std::move(units));
        }
        // Eight-bit strings are ASCII; others' bytes past 0x7F are read as UTF-8.
        if (std::all_of(start, start + count, [](std::uint8_t byte) { return byte < 0x80; }))
            return NSString(std::u16string(start, start + count));
        return NSString::fromUTF8(std::string_view(reinterpret_cast<const char*>(start), count));
    }

    // Every object reached was checked by `measure`; here they only become values.
    ErrorOr<PlistValue> decode(std::uint64_t object, std::size_t depth) const
    {
        if (depth > m_limits.maxDepth)
            return failure("plist nested too deep");
        auto head = header(object);
        if (!head)
            return head.error();
        const std::uint8_t* start = m_bytes.data() + head->contents;
        switch (head->type) {
        case kSimple:
            return PlistValue(head->marker == 0x09);
        case kInteger: {
            if (head->count == 16)
                return *wideInteger(*head);
            std::uint64_t bits = readBigEndian(head->contents, std::size_t(head->count));
            // Integers of one, two and four bytes are unsigned; of eight, signed.
            return head->count == 8 ? PlistValue(std::int64_t(bits)) : PlistValue(bits);
        }
        case kReal:
        case kDate: {
            double number = 0;
            if (head->count == 4) {
                auto bits = std::uint32_t(readBigEndian(head->contents, 4));
                float single = 0;
                std::memcpy(&single, &bits, 4);
                number = single;
            } else {
                std::uint64_t bits = readBigEndian(head->contents, 8);
                std::memcpy(&number, &bits, 8);
            }
            return head->type == kDate ? PlistValue(PlistDate { number }) : PlistValue(number);
        }
        case kData:
            if (m_owner)
                return PlistValue(foundation::SharedBytes(m_owner, { start, std::size_t(head->count) }));
            return PlistValue(Bytes(start, start + head->count));
        case kAsciiString:
        case kUnicodeString:
            return PlistValue(decodeString(*head));
        case kArray:
        case kSet: {
            PlistValue::Array array;
            array.reserve(std::size_t(head->count));
            for (std::uint64_t i = 0; i < head->count; ++i) {
                auto item = decode(reference(*head, i), depth + 1);
                if (!item)
                    return item;
                array.push_back(std::move(item).value());
            }
            return PlistValue(std::move(array));
        }
        default: {
            PlistValue::Dictionary dictionary;
            for (std::uint64_t i = 0; i < head->count; ++i) {
                auto key = decode(reference(*head, i), depth + 1);
                if (!key)
                    return key;
                auto item = decode(reference(*head, head->count + i), depth + 1);
                if (!item)
                    return item;
                dictionary.insert_or_assign(*key->string(), std::move(item).value());
            }
            return PlistValue(std::move(dictionary));
        }
        }
    }

    std::span<const std::uint8_t> m_bytes;
    PlistLimits m_limits;
    std::shared_ptr<const void> m_owner; // keeps m_bytes alive for data values that share them
    std::size_t m_offsetSize = 0;
    std::size_t m_refSize = 0;
    std::size_t m_objectCount = 0;
    std::size_t m_tableOffset = 0;
    std::uint64_t m_root = 0;
};

// Writes a value as the phone does: reals and dates in eight bytes (bit for bit, NaN
// payloads and -0.0 too), unsigned integers of 2^63 and more in sixteen bytes so that no
// reader takes them for negative ones, strings as ASCII when every unit is below 0x80 and
// as UTF-16 otherwise (unpaired surrogates kept as they are). The plist comes in one
// buffer, or, for a file, as pieces: the writer's own bytes and the value's large blobs
// where they lie, never copied.
class BinaryPlistWriter {
public:
    using Pieces = std::vector<std::span<const std::uint8_t>>;

    // The whole plist in one buffer.
    Bytes write(const PlistValue& root)
    {
        writeAll(root);
        return std::move(m_out);
    }

    // The plist as pieces, in order: they point into this writer and into `root`, which
    // must both stay as they are while the pieces are used.
    Pieces writePieces(const PlistValue& root)
    {
        m_blobsInPlace = true;
        writeAll(root);
        Pieces pieces;
        std::size_t own = 0;
        for (const auto& [ownEnd, blob] : m_blobs) {
            pieces.emplace_back(m_out.data() + own, ownEnd - own);
            pieces.push_back(blob);
            own = ownEnd;
        }
        pieces.emplace_back(m_out.data() + own, m_out.size() - own);
        return pieces;
    }

private:
    // A blob this large is left where it lies when the plist is written as pieces.
    static constexpr std::size_t kBlobInPlaceBytes = 64 * 1024;

    bool inPlace(const SharedBytes& data) const { return m_blobsInPlace && data.size() >= kBlobInPlaceBytes; }

    // Where the next byte goes in the plist: the own bytes so far and the blobs before them.
    std::uint64_t position() const { return m_out.size() + m_blobBytes; }

    void writeAll(const PlistValue& root)
    {
        const std::uint64_t objects = countObjects(root);
        m_refSize = byteCount(objects);
        // Room for the whole plist at once, so that large data is copied in once.
        m_out.reserve(s_binaryMagic.size() + contentBytes(root) + objects * (16 + 8) + 32);
        m_out.assign(s_binaryMagic.begin(), s_binaryMagic.end());
        std::uint64_t top = writeObject(root);
        std::uint64_t tableOffset = position();
        std::size_t offsetSize = byteCount(tableOffset);
        for (std::uint64_t offset : m_offsets)
            appendBigEndian(offset, offsetSize);
        m_out.insert(m_out.end(), 6, 0);
        m_out.push_back(std::uint8_t(offsetSize));
        m_out.push_back(std::uint8_t(m_refSize));
        appendBigEndian(m_offsets.size(), 8);
        appendBigEndian(top, 8);
        appendBigEndian(tableOffset, 8);
    }

    static std::size_t byteCount(std::uint64_t value)
    {
        return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFu ? 4 : 8;
    }

    static std::uint8_t sizeCode(std::size_t bytes)
    {
        return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : bytes == 8 ? 3 : 4;
    }

    static std::uint64_t countObjects(const PlistValue& value)
    {
        std::uint64_t count = 1;
        if (auto* array = value.array())
            for (auto& item : *array)
                count += countObjects(item);
        if (auto* dictionary = value.dictionary())
            for (auto& [key, item] : *dictionary)
                count += 1 + countObjects(item);
        return count;
    }

    // The bytes of the strings and data under `value` the writer holds itself, at most two
    // a string's unit.
    std::uint64_t contentBytes(const PlistValue& value) const
    {
        std::uint64_t bytes = 0;
        if (auto* string = value.string())
            bytes += 2 * string->length();
        if (auto* data = value.data(); data && !inPlace(*data))
            bytes += data->size();
        if (auto* array = value.array())
            for (auto& item : *array)
                bytes += contentBytes(item);
        if (auto* dictionary = value.dictionary())
            for (auto& [key, item] : *dictionary)
                bytes += 2 * key.length() + contentBytes(item);
        return bytes;
    }

    void appendBigEndian(std::uint64_t value, std::size_t size)
    {
        for (std::size_t i = size; i-- > 0;)
            m_out.push_back(std::uint8_t(value >> (8 * i)));
    }

    void appendMarker(std::uint8_t type, std::uint64_t count)
    {
        if (count < 15) {
            m_out.push_back(std::uint8_t(type << 4 | count));
            return;
        }
        std::size_t size = byteCount(count);
        m_out.push_back(std::uint8_t(type << 4 | 0x0F));
        m_out.push_back(std::uint8_t(kInteger << 4 | sizeCode(size)));
        appendBigEndian(count, size);
    }

    void appendNumber(std::uint8_t type, std::uint64_t bits, std::size_t size)
    {
        m_out.push_back(std::uint8_t(type << 4 | sizeCode(size)));
        if (size == 16) {
            appendBigEndian(0, 8);
            size = 8;
        }
        appendBigEndian(bits, size);
    }

    void appendString(const NSString& string)
    {
        const std::u16string& units = string.units();
        bool ascii = std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; });
        appendMarker(ascii ? kAsciiString : kUnicodeString, units.size());
        for (char16_t unit : units) {
            if (!ascii)
                m_out.push_back(std::uint8_t(unit >> 8));
            m_out.push_back(std::uint8_t(unit));
        }
    }

    // Children are written before their container, so that its references are known; the
    // answer is the object's index.
    std::uint64_t writeObject(const PlistValue& value)
    {
        std::vector<std::uint64_t> references;
        if (auto* array = value.array()) {
            for (auto& item : *array)
                references.push_back(writeObject(item));
        } else if (auto* dictionary = value.dictionary()) {
            for (auto& [key, item] : *dictionary)
                references.push_back(writeObject(PlistValue(key)));
            for (auto& [key, item] : *dictionary)
                references.push_back(writeObject(item));
        }
        m_offsets.push_back(position());
        if (auto* string = value.string()) {
            appendString(*string);
        } else if (auto* data = value.data()) {
            appendMarker(kData, data->size());
            if (inPlace(*data)) {
                m_blobs.emplace_back(m_out.size(), *data);
                m_blobBytes += data->size();
            } else {
                m_out.insert(m_out.end(), data->begin(), data->end());
            }
        } else if (auto* integer = value.integer()) {
            auto bits = std::uint64_t(*integer);
            appendNumber(kInteger, bits, *integer < 0 ? 8 : byteCount(bits));
        } else if (auto* big = value.unsignedInteger()) {
            appendNumber(kInteger, *big, 16);
        } else if (auto* real = value.real()) {
            appendNumber(kReal, std::bit_cast<std::uint64_t>(*real), 8);
        } else if (auto* boolean = value.boolean()) {
            m_out.push_back(*boolean ? 0x09 : 0x08);
        } else if (auto* date = value.date()) {
            appendNumber(kDate, std::bit_cast<std::uint64_t>(date->secondsSinceReferenceDate), 8);
        } else {
            bool isArray = value.array() != nullptr;
            appendMarker(isArray ? kArray : kDictionary, isArray ? references.size() : references.size() / 2);
            for (std::uint64_t reference : references)
                appendBigEndian(reference, m_refSize);
        }
        return m_offsets.size() - 1;
    }

    Bytes m_out;
    std::vector<std::uint64_t> m_offsets;
    std::size_t m_refSize = 1;
    bool m_blobsInPlace = false;
    // The blobs left in place, each after the own bytes before it.
    std::vector<std::pair<std::size_t, std::span<const std::uint8_t>>> m_blobs;
    std::uint64_t m_blobBytes = 0;
};

// ---- XML plists, through libplist ----
//
// XML cannot carry everything binary plists can. What it cannot, these functions decide
// soundly:
// - U+0000 is no XML character (neither raw nor as &#0;, which libplist refuses) and an
//   unpaired surrogate is none either (libplist would write &#xD800; as three bytes no
//   strict parser takes): both are written as U+FFFD, so the file stays readable by every
//   XML reader. Binary files keep them.
// - <date> holds whole seconds (the host neither writes nor reads a fraction there): a
//   date is written as the second it falls in. Binary files keep the full double.
// - <real>nan</real> is the one NaN XML knows: other NaN bit patterns come back as it.

PlistNode nodeFromBinary(const PlistValue& scalar)
{
    Bytes bytes = BinaryPlistWriter().write(scalar);
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), std::uint32_t(bytes.size()), &node);
    return PlistNode(node);
}

std::string xmlText(const NSString& string)
{
    if (string.units().find(u'\0') == std::u16string::npos)
        return string.UTF8String(); // which writes U+FFFD for an unpaired surrogate
    std::u16string units = string.units();
    std::replace(units.begin(), units.end(), u'\0', u'\uFFFD');
    return NSString(std::move(units)).UTF8String();
}

// Builds libplist's tree for XML. libplist's own constructors take 32-bit date seconds
// and make every integer signed, so those nodes are made by libplist's binary parser from
// one object written above, which gives a node of exactly that value. libplist writes
// -0.0 as 0.0: the reals are numbered in document order so the text can be mended.
class XmlNodeBuilder {
public:
    plist_t node(const PlistValue& value)
    {
        if (auto* string = value.string())
            return plist_new_string(xmlText(*string).c_str());
        if (auto* data = value.data())
            return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
        if (auto* integer = value.integer())
            return plist_new_uint(std::uint64_t(*integer));
        if (value.unsignedInteger())
            return nodeFromBinary(value).release();
        if (auto* real = value.real()) {
            if (*real == 0 && std::signbit(*real))
                m_negativeZeros.push_back(m_reals);
            ++m_reals;
            return plist_new_real(*real);
        }
        if (auto* boolean = value.boolean())
            return plist_new_bool(*boolean ? 1 : 0);
        if (auto* date = value.date()) {
            double seconds = date->secondsSinceReferenceDate;
            return nodeFromBinary(PlistValue(PlistDate { std::isfinite(seconds) ? std::floor(seconds) : 0 }))
                .release();
        }
        if (auto* array = value.array()) {
            plist_t node = plist_new_array();
            for (auto& item : *array)
                plist_array_append_item(node, this->node(item));
            return node;
        }
        plist_t node = plist_new_dict();
        for (auto& [key, item] : *value.dictionary())
            plist_dict_set_item(node, xmlText(key).c_str(), this->node(item));
        return node;
    }

    // The document with each negative zero written as such. Inside strings and keys '<' is
    // always escaped, so every "<real>" of the text is one of the reals, in order.
    std::string mend(std::string xml) const
    {
        if (m_negativeZeros.empty())
            return xml;
        static constexpr std::string_view tag = "<real>";
        std::size_t index = 0;
        std::size_t next = 0;
        for (std::size_t at = xml.find(tag); at != std::string::npos;
             at = xml.find(tag, at + tag.size()), ++index) {
            if (next < m_negativeZeros.size() && m_negativeZeros[next] == index) {
                xml.insert(at + tag.size(), "-");
                ++next;
            }
        }
        return xml;
    }

private:
    std::size_t m_reals = 0;
    std::vector<std::size_t> m_negativeZeros;
};

// A date node's exact seconds: libplist's getter gives them as 32 bits, clamped; its
// binary writer gives the double it holds.
std::optional<double> dateFromNode(plist_t node)
{
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &out, &length);
    if (!out)
        return std::nullopt;
    Bytes bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
    plist_to_bin_free(out);
    auto value = BinaryPlistReader(bytes, PlistLimits {}).read();
    if (!value || !value->date())
        return std::nullopt;
    return value->date()->secondsSinceReferenceDate;
}

// libplist keeps every integer as 64 unsigned bits and marks those it read as unsigned
// (written without a minus and past 2^63-1), which only a comparison with such a node
// tells apart.
PlistValue integerFromNode(plist_t node)
{
    std::uint64_t bits = 0;
    plist_get_uint_val(node, &bits);
    if (bits <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return PlistValue(std::int64_t(bits));
    PlistNode asUnsigned = nodeFromBinary(PlistValue(bits));
    if (asUnsigned && plist_compare_node_value(node, asUnsigned.get()))
        return PlistValue(bits);
    return PlistValue(std::int64_t(bits));
}

ErrorOr<PlistValue> valueFromNode(plist_t node, std::size_t depth, const PlistLimits& limits)
{
    if (depth > limits.maxDepth)
        return failure("plist nested too deep");
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PlistValue(value != 0);
    }
    case PLIST_UINT:
        return integerFromNode(node);
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PlistValue(value);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return PlistValue(NSString::fromUTF8(std::string_view(text ? text : "", text ? length : 0)));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return PlistValue(bytes ? Bytes(begin, begin + length) : Bytes {});
    }
    case PLIST_DATE: {
        auto seconds = dateFromNode(node);
        if (!seconds)
            return failure("unreadable plist date");
        return PlistValue(PlistDate { *seconds });
    }
    case PLIST_ARRAY: {
        PlistValue::Array array;
        array.reserve(plist_array_get_size(node));
        plist_array_iter iter = nullptr;
        plist_array_new_iter(node, &iter);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, iter, &item);
            if (!item)
                break;
            auto value = valueFromNode(item, depth + 1, limits);
            if (!value) {
                std::free(iter);
                return value;
            }
            array.push_back(std::move(value.value()));
        }
        std::free(iter);
        return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
        PlistValue::Dictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            NSString keyString = NSString::fromUTF8(key ? key : "");
            std::free(key);
            auto value = valueFromNode(item, depth + 1, limits);
            if (!value) {
                std::free(iter);
                return value;
            }
            dictionary.insert_or_assign(std::move(keyString), std::move(value.value()));
        }
        std::free(iter);
        return PlistValue(std::move(dictionary));
    }
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
        break;
    }
    return failure("plist value of an unsupported type");
}

ErrorOr<PlistValue> xmlPlistFromBytes(std::span<const std::uint8_t> bytes, const PlistLimits& limits)
{
    std::string_view xml(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The <plist> element itself and the leaf elements (<string>, <integer> ...) add
    // two levels to the nesting of the containers.
    XmlShape shape = xmlShape(xml);
    if (shape.depth > limits.maxDepth + 2)
        return failure("plist nested too deep");
    if (shape.elements > limits.maxObjects + 1)
        return failure("plist holds too many objects");
    plist_t root = nullptr;
    plist_from_xml(xml.data(), std::uint32_t(xml.size()), &root);
    PlistNode owner(root);
    if (!root)
        return failure("unreadable XML plist");
    return valueFromNode(root, 0, limits);
}

Bytes xmlPlistToBytes(const PlistValue& value)
{
    XmlNodeBuilder builder;
    PlistNode root(builder.node(value));
    char* out = nullptr; // libplist writes only into a null pointer
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &out, &length);
    if (!out)
        return {};
    std::string xml = builder.mend(std::string(out, length));
    plist_to_xml_free(out);
    return Bytes(xml.begin(), xml.end());
}

bool isBinaryPlist(std::span<const std::uint8_t> bytes)
{
    return bytes.size() >= s_binaryMagic.size()
        && std::memcmp(bytes.data(), s_binaryMagic.data(), s_binaryMagic.size()) == 0;
}

// ---- Files ----

ErrorOr<Bytes> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    // O_NONBLOCK so that a FIFO put in the file's place cannot stall the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return systemFailure("read", path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };

    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return systemFailure("read", path);
    if (!S_ISREG(info.st_mode))
        return failure("not a regular file: " + path.string());
    if (std::uint64_t(info.st_size) > maxBytes)
        return failure("plist file too large: " + path.string());

    // The file may grow after fstat; never read past the limit.
    Bytes bytes(std::size_t(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maxBytes)
                return failure("plist file too large: " + path.string());
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return systemFailure("read", path);
        if (got == 0)
            break;
        filled += std::size_t(got);
    }
    if (filled > maxBytes)
        return failure("plist file too large: " + path.string());
    bytes.resize(filled);
    return bytes;
}

// What a file is written from: pieces of bytes, one after another.
using Pieces = std::span<const std::span<const std::uint8_t>>;

bool writeAll(int fd, Pieces pieces)
{
    for (std::span<const std::uint8_t> piece : pieces) {
        std::size_t written = 0;
        while (written < piece.size()) {
            ssize_t put = ::write(fd, piece.data() + written, piece.size() - written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            written += std::size_t(put);
        }
    }
    return true;
}

// ---- Temporary files of the atomic write ----
//
// The bytes are written to an unnamed file in the target's folder (O_TMPFILE), synced,
// and only then given a temporary name, which is renamed over the target at once: a
// writer killed while writing leaves nothing behind. Where the file system has no unnamed
// files, a named one (made with O_EXCL, never through a link) is written instead. Either
// way the writer holds an exclusive flock on its file from before it has a name until the
// rename, so a temporary file of this naming that nobody holds locked belongs to a writer
// that died, and the next writer removes it.

struct TemporaryFile {
    int fd;
    std::string name;
};

bool isTemporaryName(std::string_view name, const std::string& prefix)
{
    static constexpr std::size_t suffix = 6; // randomSuffix()
    return name.size() == prefix.size() + suffix && name.starts_with(prefix)
        && std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Read with readdir and the *at calls: every atomic write looks through its folder first.
void removeAbandonedTemporaryFiles(const std::filesystem::path& folder, const std::string& prefix)
{
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return;
    const int folderFd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (!isTemporaryName(entry->d_name, prefix))
            continue;
        int fd = ::openat(folderFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat opened { };
        struct stat named { };
        // Still the same file under that name, and no live writer holds it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0
            && ::fstatat(folderFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev && S_ISREG(named.st_mode))
            ::unlinkat(folderFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

std::string randomSuffix()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[6] = {};
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        auto seed = std::uint64_t(::getpid()) * 0x9E3779B97F4A7C15u ^ std::uint64_t(::time(nullptr));
        std::memcpy(random, &seed, sizeof random);
    }
    std::string suffix;
    for (std::uint8_t byte : random)
        suffix.push_back(alphabet[byte % (sizeof alphabet - 1)]);
    return suffix;
}

// Locks, fills and (for a synced write) syncs a fresh temporary file.
bool fillTemporaryFile(int fd, mode_t mode, Pieces bytes, WriteDurability durability)
{
    return ::flock(fd, LOCK_EX) == 0 && ::fchmod(fd, mode) == 0 && writeAll(fd, bytes)
        && (durability == WriteDurability::NotSynced || ::fsync(fd) == 0);
}

// The unnamed file, filled and then linked in under a temporary name; nullopt when the
// file system (or a missing /proc) does not allow it. Its errors name `target`, the file
// the write is for.
std::optional<ErrorOr<TemporaryFile>> writeUnnamedTemporaryFile(const std::filesystem::path& folder,
    const std::filesystem::path& target, const std::string& prefix, mode_t mode, Pieces bytes,
    WriteDurability durability)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Only a file system without unnamed files is left to the named ones.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return std::nullopt;
        return ErrorOr<TemporaryFile>(systemFailure("write", target));
    }
    if (!fillTemporaryFile(fd, mode, bytes, durability)) {
        Error error = systemFailure("write", target);
        ::close(fd);
        return ErrorOr<TemporaryFile>(error);
    }
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (;;) {
        std::string name = (folder / (prefix + randomSuffix())).string();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return ErrorOr<TemporaryFile>(TemporaryFile { fd, std::move(name) });
        if (errno != EEXIST)
            break;
    }
    ::close(fd);
    return std::nullopt;
}

// A new named file in `folder`, made here and nowhere else: O_EXCL and O_NOFOLLOW, so a
// name that is taken (a link put in its place included) is never opened.
int createTemporaryFile(const std::filesystem::path& folder, const std::string& prefix, std::string& name)
{
    for (;;) {
        name = (folder / (prefix + randomSuffix())).string();
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

// The open, locked, written (and synced) temporary file, under its temporary name.
ErrorOr<TemporaryFile> writeTemporaryFile(const std::filesystem::path& folder,
    const std::filesystem::path& target, const std::string& prefix, mode_t mode, Pieces bytes,
    WriteDurability durability)
{
    if (auto unnamed = writeUnnamedTemporaryFile(folder, target, prefix, mode, bytes, durability))
        return *unnamed;
    std::string name;
    int fd = createTemporaryFile(folder, prefix, name);
    if (fd < 0)
        return systemFailure("write", target);
    if (!fillTemporaryFile(fd, mode, bytes, durability)) {
        Error error = systemFailure("write", target);
        ::unlink(name.c_str());
        ::close(fd);
        return error;
    }
    return TemporaryFile { fd, std::move(name) };
}

} // namespace

ErrorOr<PlistValue> plistFromBytes(std::span<const std::uint8_t> bytes, const PlistLimits& limits,
    PlistFormat* format, std::shared_ptr<const void> owner)
{
    if (bytes.empty())
        return failure("empty plist");
    if (bytes.size() > limits.maxBytes || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return failure("plist too large");
    bool binary = isBinaryPlist(bytes);
    if (format)
        *format = binary ? PlistFormat::Binary : PlistFormat::XML;
    if (binary)
        return BinaryPlistReader(bytes, limits, std::move(owner)).read();
    return xmlPlistFromBytes(bytes, limits);
}

ErrorOr<void> checkBinaryPlist(std::span<const std::uint8_t> bytes, const PlistLimits& limits)
{
    if (!isBinaryPlist(bytes))
        return failure("not a binary plist");
    if (bytes.size() > limits.maxBytes)
        return failure("plist too large");
    return BinaryPlistReader(bytes, limits).check();
}

ErrorOr<PlistValue> binaryPlistFromBytes(
    std::span<const std::uint8_t> bytes, const PlistLimits& limits, std::shared_ptr<const void> owner)
{
    if (!isBinaryPlist(bytes))
        return failure("not a binary plist");
    if (bytes.size() > limits.maxBytes)
        return failure("plist too large");
    return BinaryPlistReader(bytes, limits, std::move(owner)).read();
}

Bytes plistToBytes(const PlistValue& value, PlistFormat format)
{
    return format == PlistFormat::Binary ? BinaryPlistWriter().write(value) : xmlPlistToBytes(value);
}

ErrorOr<PlistValue> readPlistFile(
    const std::filesystem::path& path, const PlistLimits& limits, PlistFormat* format)
{
    auto bytes = readWholeFile(path, limits.maxBytes);
    if (!bytes)
        return bytes.error();
    auto value = plistFromBytes(bytes.value(), limits, format);
    if (!value)
        return failure(value.error().message + ": " + path.string());
    return value;
}

ErrorOr<PlistValue> readPlistFileSharingData(const std::filesystem::path& path, const PlistLimits& limits)
{
    auto bytes = readWholeFile(path, limits.maxBytes);
    if (!bytes)
        return bytes.error();
    auto shared = std::make_shared<const Bytes>(std::move(bytes).value());
    auto value = plistFromBytes(*shared, limits, nullptr, shared);
    if (!value)
        return failure(value.error().message + ": " + path.string());
    return value;
}

namespace {

// Writes the file at `path` anew from `bytes`: a reader finds the old file or the new one,
// whole, never a part.
ErrorOr<void> writePiecesAtomically(
    const std::filesystem::path& path, Pieces bytes, WriteDurability durability)
{
    std::filesystem::path folder
        = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string prefix = "." + path.filename().string() + ".";
    removeAbandonedTemporaryFiles(folder, prefix);

    // The device's files are the person's alone: a new file is 0600, one that replaces
    // another keeps what the person had of it and nothing of group and others. A link in
    // the file's place is refused, never replaced or followed.
    struct stat previous { };
    mode_t mode = 0600;
    if (::lstat(path.c_str(), &previous) == 0) {
        if (S_ISLNK(previous.st_mode))
            return device::fileError("write", path, ELOOP);
        mode = previous.st_mode & 0600;
    }
    // A named temporary file of a writer in another folder-sharing process may be taken
    // for abandoned between its creation and its lock (only without O_TMPFILE); the
    // writer then finds it gone at the rename and starts again.
    for (int attempt = 0;; ++attempt) {
        auto temporary = writeTemporaryFile(folder, path, prefix, mode, bytes, durability);
        if (!temporary)
            return temporary.error();
        int renamed = ::rename(temporary->name.c_str(), path.c_str());
        int renameErrno = errno;
        ::close(temporary->fd);
        if (renamed != 0) {
            errno = renameErrno;
            auto error = systemFailure("write", path);
            ::unlink(temporary->name.c_str());
            if (renameErrno == ENOENT && attempt < 3)
                continue;
            return error;
        }
        break;
    }

    if (durability == WriteDurability::NotSynced)
        return {};
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return systemFailure("sync the folder", folder);
    bool synced = ::fsync(folderFd) == 0;
    ::close(folderFd);
    if (!synced)
        return systemFailure("sync the folder", folder);
    return {};
}

} // namespace

ErrorOr<void> writePlistFileAtomically(const std::filesystem::path& path, const PlistValue& value,
    PlistFormat format, WriteDurability durability)
{
    if (format == PlistFormat::Binary) {
        // Large blobs go from where they lie into the file.
        BinaryPlistWriter writer;
        return writePiecesAtomically(path, writer.writePieces(value), durability);
    }
    Bytes bytes = plistToBytes(value, format);
    if (bytes.empty())
        return failure("cannot encode plist for " + path.string());
    return writeFileAtomically(path, bytes, durability);
}

ErrorOr<void> writeFileAtomically(
    const std::filesystem::path& path, const Bytes& bytes, WriteDurability durability)
{
    const std::span<const std::uint8_t> whole(bytes);
    return writePiecesAtomically(path, Pieces(&whole, 1), durability);
}

} // namespace foundation
