/*
 * Turns XML and binary property lists into PlistValue trees and back, in memory or on disk, with
 * libplist doing the parsing and encoding. Incoming bytes pass a size check and then a structural
 * check, tag depth for XML or the object graph for binary, before libplist is called; its node
 * tree is then converted recursively with the depth counted again. File reading loads at most the
 * allowed number of bytes and feeds the same path. File writing encodes everything first, fills a
 * temporary file beside the target, renames it over the target and syncs the folder.
 */
#include "platform/foundation/PlistIO.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation {

namespace {

// plist_free releases a node with everything below it, so a PlistNode may own only a root. A node
// already put into an array or dictionary belongs to that container.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

Error failure(std::string message)
{
    return Error { std::move(message) };
}

// Reads errno at the time of the call, so a caller must come here before anything else can change
// it, or put the saved value back first.
Error systemFailure(const std::string& what, const std::filesystem::path& path)
{
    return failure(what + " " + path.string() + ": " + std::strerror(errno));
}

// ---- Checks on the raw bytes, before libplist walks them ----

// The deepest element nesting of an XML document, found by a plain scan of its tags.
// libplist's own parser has no depth limit, so a document nested too deep must never
// reach it. Comments, CDATA sections and declarations are skipped whole.
std::size_t xmlElementDepth(std::string_view xml)
{
    // For <plist><array><string>x</string></array></plist> the depth goes 1, 2, 3 and back to 0,
    // and the result is 3. A self-closing tag is not counted.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    // A construct without its end mark moves i to the end of the text, which ends the scan.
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
        // The longer prefixes are tested first because comments and CDATA sections also begin with
        // "<!"; taken by that branch they would end at the first '>' inside them, and tags in
        // their text would be counted.
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            skipPast(">");
            // A closing tag with nothing open leaves the depth at 0; an unsigned decrement would
            // wrap round to a huge value.
            depth = depth ? depth - 1 : 0;
        } else {
            std::size_t close = xml.find('>', i);
            if (close == std::string_view::npos)
                break;
            // close is at least open + 1, so close - 1 is at worst the '<' itself.
            bool selfClosing = xml[close - 1] == '/';
            i = close + 1;
            if (!selfClosing)
                deepest = std::max(deepest, ++depth);
        }
    }
    return deepest;
}

// The object graph of a binary plist ("bplist00"): its trailer, offset table and the
// references of its containers, checked before libplist parses it. A reference back to an
// object still being visited is a cycle; the longest chain of containers is the depth.
class BinaryPlistGraph {
public:
    // Keeps only a view: the bytes must outlive this object.
    explicit BinaryPlistGraph(std::span<const std::uint8_t> bytes)
        : m_bytes(bytes)
    {
    }

    // The trailer comes first: the walk computes positions from the sizes, counts and table offset
    // that readTrailer has checked and stored.
    ErrorOr<void> check(std::size_t maxDepth)
    {
        if (auto trailer = readTrailer(); !trailer)
            return trailer;
        return checkReachableObjects(maxDepth);
    }

private:
    static constexpr std::size_t s_headerSize = 8;
    static constexpr std::size_t s_trailerSize = 32;

    // The caller guarantees that offset + size lies within the bytes and that size is at most 8.
    // The bytes 01 2C give 0x012C, or 300.
    std::uint64_t readBigEndian(std::size_t offset, std::size_t size) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = (value << 8) | m_bytes[offset + i];
        return value;
    }

    ErrorOr<void> readTrailer()
    {
        // The least accepted is 41 bytes: header, one byte and trailer. This also keeps the
        // subtraction below from wrapping.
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
        // The count is compared by division, since count times size could overflow. With the
        // trailer at 68, the table at 60 and two-byte offsets, (68 - 60) / 2 allows at most 4
        // objects. The earlier tests matter here: the size is not zero, and the table is known not
        // to lie past the trailer before the subtraction.
        if (tableOffset < s_headerSize || tableOffset > trailer
            || objectCount > (trailer - tableOffset) / m_offsetSize)
            return failure("binary plist with bad offset table");
        // The count now fits std::size_t, being bounded by the length of the table area. It also
        // bounds the per-object vectors of the walk.
        m_objectCount = std::size_t(objectCount);
        m_tableOffset = std::size_t(tableOffset);
        return {};
    }

    // `object` must be below m_objectCount, or the table entry read here would lie outside the
    // table. An offset counts only from the end of the header up to the start of the table, which
    // is the object area the other checks rely on.
    std::optional<std::size_t> objectOffset(std::uint64_t object) const
    {
        std::uint64_t offset
            = readBigEndian(m_tableOffset + std::size_t(object) * m_offsetSize, m_offsetSize);
        if (offset < s_headerSize || offset >= m_tableOffset)
            return std::nullopt;
        return std::size_t(offset);
    }

    struct ObjectHeader {
        std::uint8_t type;
        std::uint64_t count; // elements of a container, bytes or UTF-16 units of a string
        std::size_t contents; // where the references or the characters begin
    };

    // The marker of `object` and its element count, which takes the next integer object
    // when the marker's own four bits do not suffice.
    ErrorOr<ObjectHeader> header(std::uint64_t object) const
    {
        auto offset = objectOffset(object);
        if (!offset)
            return failure("binary plist object outside the object area");
        std::uint8_t marker = m_bytes[*offset];
        // A marker of 0xA3 gives type 0xA and count 3, with the contents starting at the next
        // byte.
        ObjectHeader result { std::uint8_t(marker >> 4), std::uint64_t(marker & 0x0F), *offset + 1 };
        // Only for these types are the low four bits a length, so 0x0F in a marker of another type
        // does not announce a count object.
        bool hasCount
            = (result.type >= 0x4 && result.type <= 0x6) || (result.type >= 0xA && result.type <= 0xD);
        if (result.count == 0x0F && hasCount) {
            // Take the bytes 5F 10 14: the marker says type 5 with an extended count, 0x10 is an
            // integer of 1 << 0 = 1 byte, and 0x14 makes the count 20. The contents then begin
            // three bytes after the marker.
            std::size_t position = result.contents;
            // The marker may be the last byte of the object area, so the position is tested before
            // it is read. A size exponent above 3 would mean more than the 8 bytes readBigEndian
            // can hold.
            if (position >= m_tableOffset || (m_bytes[position] >> 4) != 0x1
                || (m_bytes[position] & 0x0F) > 3)
                return failure("binary plist with a bad element count");
            std::size_t countSize = std::size_t(1) << (m_bytes[position] & 0x0F);
            if (countSize > m_tableOffset - position - 1)
                return failure("binary plist with a bad element count");
            result.count = readBigEndian(position + 1, countSize);
            result.contents = position + 1 + countSize;
        }
        return result;
    }

    // Dictionary keys must be strings without U+0000 (libplist aborts on such a key), and
    // UTF-16 strings must be well formed, so that libplist's conversion stays in bounds.
    ErrorOr<void> checkString(std::uint64_t object, bool isKey) const
    {
        auto head = header(object);
        if (!head)
            return head.error();
        if (head->type != 0x5 && head->type != 0x6) {
            if (isKey)
                return failure("binary plist dictionary key that is no string");
            return {};
        }
        // Type 0x6 counts two-byte units, type 0x5 single bytes.
        std::size_t unitSize = head->type == 0x6 ? 2 : 1;
        // Contents never start past m_tableOffset, so the subtraction cannot wrap, and dividing
        // avoids the overflow that a count near 2^64 would cause in a multiplication.
        if (head->count > (m_tableOffset - head->contents) / unitSize)
            return failure("binary plist string past the object area");
        std::size_t units = std::size_t(head->count);
        for (std::size_t i = 0; i < units; ++i) {
            auto unit = std::uint16_t(readBigEndian(head->contents + i * unitSize, unitSize));
            if (unit == 0 && isKey)
                return failure("binary plist dictionary key holding U+0000");
            if (unitSize == 1)
                continue;
            bool high = unit >= 0xD800 && unit <= 0xDBFF;
            bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            // A low surrogate seen here has no high one before it, because a valid pair is
            // consumed whole below.
            if (low)
                return failure("binary plist string with a lone surrogate");
            if (high) {
                // A high surrogate in last place gets 0 as its successor, which fails the range
                // test. The pair D83D DE00 passes, and the extra ++i steps over DE00 so that it is
                // not taken for a lone one.
                auto next = i + 1 < units ? std::uint16_t(readBigEndian(head->contents + (i + 1) * 2, 2)) : 0;
                if (next < 0xDC00 || next > 0xDFFF)
                    return failure("binary plist string with a lone surrogate");
                ++i;
            }
        }
        return {};
    }

    // The references held by `object` (none for a scalar), or an error when they do not
    // lie inside the object area or the object is malformed.
    ErrorOr<std::vector<std::uint64_t>> references(std::uint64_t object) const
    {
        auto head = header(object);
        if (!head)
            return head.error();
        // UTF-16 strings met as values are checked here, when the walk enters them; dictionary
        // keys get the stricter key check further down.
        if (head->type == 0x6) {
            if (auto string = checkString(object, false); !string)
                return string.error();
        }
        bool isContainer = head->type == 0xA || head->type == 0xB || head->type == 0xC || head->type == 0xD;
        if (!isContainer)
            return std::vector<std::uint64_t> {};
        std::uint64_t count = head->count;
        // A dictionary stores all its key references and then all its value references, so 3
        // entries make 6 references. The limit is tested before doubling so that the count cannot
        // wrap to a small number.
        if (head->type == 0xD) {
            if (count > std::numeric_limits<std::uint64_t>::max() / 2)
                return failure("binary plist container too large");
            count *= 2;
        }
        if (count > (m_tableOffset - head->contents) / m_refSize)
            return failure("binary plist container past the object area");
        // Allocated only after the bound above, so a false count cannot ask for more references
        // than the object area has bytes.
        std::vector<std::uint64_t> refs(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < refs.size(); ++i) {
            refs[i] = readBigEndian(head->contents + i * m_refSize, m_refSize);
            if (refs[i] >= m_objectCount)
                return failure("binary plist reference to a missing object");
        }
        // The first half of the references are the keys.
        if (head->type == 0xD) {
            for (std::size_t i = 0; i < refs.size() / 2; ++i) {
                if (auto key = checkString(refs[i], true); !key)
                    return key.error();
            }
        }
        return refs;
    }

    // Depth-first walk from the root without recursion, so no input can exhaust the stack.
    ErrorOr<void> checkReachableObjects(std::size_t maxDepth)
    {
        // Visiting means that the object is on the stack, Done that its height is final.
        enum class State : std::uint8_t { Unvisited, Visiting, Done };
        // One object on the path from the root; `next` is the index of the reference to follow
        // when the loop returns to it.
        struct Frame {
            std::uint64_t object;
            std::vector<std::uint64_t> refs;
            std::size_t next = 0;
        };
        std::vector<State> state(m_objectCount, State::Unvisited);
        std::vector<std::size_t> height(m_objectCount, 0); // containers on the longest chain below
        std::vector<Frame> stack;

        // Pushing may move the stack's storage, so a Frame reference taken before this call must
        // not be used after it.
        auto enter = [&](std::uint64_t object) -> ErrorOr<void> {
            auto refs = references(object);
            if (!refs)
                return refs.error();
            state[object] = State::Visiting;
            stack.push_back({ object, std::move(refs.value()) });
            return {};
        };

        if (auto entered = enter(m_root); !entered)
            return entered;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            // All children are Done at this point, so their heights are final and can be combined.
            if (frame.next == frame.refs.size()) {
                // Only a container that holds something adds a level. For an array holding an
                // array holding a string the heights are 0 for the string, 1 for the inner array
                // and 2 for the outer; an empty container counts 0, like a scalar.
                std::size_t own = frame.refs.empty() ? 0 : 1;
                for (auto child : frame.refs)
                    height[frame.object] = std::max(height[frame.object], height[child] + own);
                height[frame.object] = std::max(height[frame.object], own);
                if (height[frame.object] > maxDepth)
                    return failure("plist nested too deep");
                state[frame.object] = State::Done;
                stack.pop_back();
                continue;
            }
            std::uint64_t child = frame.refs[frame.next++];
            // This also catches a container that refers to itself, as its own state is Visiting
            // while its references are followed.
            if (state[child] == State::Visiting)
                return failure("binary plist with a reference cycle");
            // A child that is Done is not entered again; its stored height serves every container
            // sharing it. Each object is thus entered at most once, however many references lead
            // to it.
            if (state[child] == State::Unvisited) {
                if (auto entered = enter(child); !entered)
                    return entered;
            }
        }
        return {};
    }

    std::span<const std::uint8_t> m_bytes;
    std::size_t m_offsetSize = 0;
    std::size_t m_refSize = 0;
    std::size_t m_objectCount = 0;
    std::size_t m_tableOffset = 0;
    std::uint64_t m_root = 0;
};

// ---- libplist nodes to values and back ----

// libplist hands a date back as whole seconds truncated toward zero plus a positive
// microsecond part, which loses the sign of a date less than a second before the
// reference date and rounds microseconds down. The exact value is the candidate that
// libplist itself judges equal to the node.
PlistDate dateFromNode(plist_t node)
{
    std::int32_t seconds = 0;
    std::int32_t micros = 0;
    plist_get_date_val(node, &seconds, &micros);
    if (micros < 0 || micros >= 1000000)
        micros = 0; // a date libplist could not split (far outside its 32-bit range)
    // A quarter second before the reference date arrives as 0 seconds and 250000 microseconds. The
    // candidates +0.25 and +0.250001 do not equal the node, -0.25 does, and so the sign is
    // recovered. The adjustment by 1 undoes the rounding down.
    for (std::int32_t sign : { 1, -1 }) {
        for (std::int32_t adjust : { 0, 1 }) {
            std::int32_t candidateMicros = sign * (micros + adjust);
            PlistNode candidate(plist_new_date(seconds, candidateMicros));
            if (plist_compare_node_value(node, candidate.get()))
                return { double(seconds) + double(candidateMicros) / 1e6 };
        }
    }
    // With no candidate equal, the fraction takes the sign of the seconds: -3 and 500000 give
    // -3.5.
    double fraction = double(micros) / 1e6;
    return { seconds < 0 ? double(seconds) - fraction : double(seconds) + fraction };
}

// The root has depth 0 and each container adds one for its items, so with maxDepth 2 a string
// inside two arrays is still accepted. Nodes are only borrowed from the tree; the caller keeps
// ownership, and the iterators are the only thing to release here.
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
    case PLIST_UINT: {
        // libplist keeps every integer as 64 unsigned bits; the plist formats mean them
        // signed, so -1 comes back as -1.
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return PlistValue(std::int64_t(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PlistValue(value);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        // The pointer leads into the node and must not be freed; a null one becomes an empty
        // string.
        const char* text = plist_get_string_ptr(node, &length);
        return PlistValue(NSString::fromUTF8(std::string_view(text ? text : "", text ? length : 0)));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return PlistValue(bytes ? Bytes(begin, begin + length) : Bytes {});
    }
    case PLIST_DATE:
        return PlistValue(dateFromNode(node));
    case PLIST_ARRAY: {
        PlistValue::Array array;
        array.reserve(plist_array_get_size(node));
        plist_array_iter iter = nullptr;
        // libplist allocates the iterator and leaves it to the caller to free, so each way out of
        // the loop has to do so, the early error return included.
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
            // The key is a fresh copy that belongs to this loop, while the item stays with the
            // dictionary. A null item marks the end.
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
            // If two keys convert to equal strings, the later value replaces the earlier one.
            dictionary.insert_or_assign(std::move(keyString), std::move(value.value()));
        }
        std::free(iter);
        return PlistValue(std::move(dictionary));
    }
    // These kinds have no PlistValue counterpart, so one of them anywhere in the tree fails the
    // whole conversion.
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
        break;
    }
    return failure("plist value of an unsupported type");
}

// libplist takes strings and keys as C strings: text after a U+0000 is not written.
struct NodeBuilder {
    plist_t operator()(const NSString& s) const { return plist_new_string(s.UTF8String().c_str()); }
    plist_t operator()(const SharedBytes& b) const
    {
        return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // The 64 bits pass unchanged, -1 as all ones; valueFromNode casts them back.
    plist_t operator()(std::int64_t i) const { return plist_new_uint(std::uint64_t(i)); }
    plist_t operator()(double r) const { return plist_new_real(r); }
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(const PlistDate& d) const
    {
        // libplist dates are 32-bit seconds and microseconds; later or earlier dates
        // are held at the ends of that range.
        double value = std::isfinite(d.secondsSinceReferenceDate) ? d.secondsSinceReferenceDate : 0;
        // A value that is not finite was replaced by 0 first, since clamp leaves NaN as it is and
        // the integer conversions below need a number in range.
        value = std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
            double(std::numeric_limits<std::int32_t>::max()));
        // Rounding toward minus infinity keeps the microseconds from being negative: -0.25 becomes
        // -1 second and 750000 microseconds.
        double seconds = std::floor(value);
        auto micros = std::int32_t(std::lround((value - seconds) * 1e6));
        // Rounding can reach a full second: 4.9999999 gives 4 seconds and 1000000 microseconds,
        // carried here to 5 and 0. At the largest second there is no room for a carry.
        if (micros >= 1000000 && seconds < double(std::numeric_limits<std::int32_t>::max())) {
            seconds += 1;
            micros -= 1000000;
        }
        micros = std::min(micros, 999999);
        return plist_new_date(std::int32_t(seconds), micros);
    }
    plist_t operator()(const PlistValue::Array& a) const
    {
        // Appending hands the item over to the array, so the items need no owner of their own and
        // freeing the root frees them.
        plist_t array = plist_new_array();
        for (auto& item : a)
            plist_array_append_item(array, nodeFromValue(item));
        return array;
    }
    plist_t operator()(const PlistValue::Dictionary& d) const
    {
        // Setting an item hands it over to the dictionary, as with arrays.
        plist_t dictionary = plist_new_dict();
        for (auto& [key, item] : d)
            plist_dict_set_item(dictionary, key.UTF8String().c_str(), nodeFromValue(item));
        return dictionary;
    }

    static plist_t nodeFromValue(const PlistValue& value);
};

// Each accessor yields null unless the value has that type, and the pointer's type selects the
// overload. The last line dereferences without a test, so a type added to PlistValue needs a
// branch before it. Containers call back into this function, one level of recursion per level of
// nesting.
plist_t NodeBuilder::nodeFromValue(const PlistValue& value)
{
    NodeBuilder build;
    if (auto* v = value.string())
        return build(*v);
    if (auto* v = value.data())
        return build(*v);
    if (auto* v = value.integer())
        return build(*v);
    if (auto* v = value.real())
        return build(*v);
    if (auto* v = value.boolean())
        return build(*v);
    if (auto* v = value.date())
        return build(*v);
    if (auto* v = value.array())
        return build(*v);
    return build(*value.dictionary());
}

bool isBinaryPlist(std::span<const std::uint8_t> bytes)
{
    static constexpr std::string_view magic = "bplist00";
    // The length is compared first so that memcmp never reads past a short input. Anything without
    // this exact header is treated as XML.
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// ---- Files ----

ErrorOr<Bytes> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    // O_NONBLOCK so that a FIFO put in the file's place cannot stall the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return systemFailure("cannot open", path);
    // Closes the descriptor on every return. The returned error is built before this destructor
    // runs, so close cannot disturb the errno it reports.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };

    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return systemFailure("cannot stat", path);
    // Directories, devices and FIFOs are refused before st_size is used, which gives the content
    // length only for a regular file.
    if (!S_ISREG(info.st_mode))
        return failure("not a regular file: " + path.string());
    if (std::uint64_t(info.st_size) > maxBytes)
        return failure("plist file too large: " + path.string());

    // The file may grow after fstat; never read past the limit.
    Bytes bytes(std::size_t(info.st_size) + 1);
    // The buffer has one byte more than the reported size, so a file that has not grown reaches
    // its end without a resize: 100 bytes are read into 101, and the next read returns 0.
    std::size_t filled = 0;
    for (;;) {
        // With a limit of 1000 and a reported size of 600 the buffer grows from 601 to 1001 bytes.
        // If that fills too, the file holds more than the limit and is refused.
        if (filled == bytes.size()) {
            if (bytes.size() > maxBytes)
                return failure("plist file too large: " + path.string());
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        // There is always room left here, so a result of 0 can only mean the end of the file.
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return systemFailure("cannot read", path);
        if (got == 0)
            break;
        filled += std::size_t(got);
    }
    if (filled > maxBytes)
        return failure("plist file too large: " + path.string());
    bytes.resize(filled);
    return bytes;
}

// write may take only part of the data, so the loop goes on from what was accepted. An interrupted
// call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const Bytes& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        written += std::size_t(put);
    }
    return true;
}

} // namespace

ErrorOr<PlistValue> plistFromBytes(std::span<const std::uint8_t> bytes, const PlistLimits& limits)
{
    if (bytes.empty())
        return failure("empty plist");
    // The second bound is there because libplist takes the length as 32 bits; a larger one would
    // be cut by the cast below.
    if (bytes.size() > limits.maxBytes || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return failure("plist too large");

    bool binary = isBinaryPlist(bytes);
    if (binary) {
        if (auto graph = BinaryPlistGraph(bytes).check(limits.maxDepth); !graph)
            return graph.error();
    } else {
        // With maxDepth 2, <plist><array><array><string> reaches 4 levels and is still accepted.
        std::string_view xml(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The <plist> element itself and the leaf elements (<string>, <integer> ...) add
        // two levels to the nesting of the containers.
        if (xmlElementDepth(xml) > limits.maxDepth + 2)
            return failure("plist nested too deep");
    }

    plist_t root = nullptr;
    auto data = reinterpret_cast<const char*>(bytes.data());
    auto length = std::uint32_t(bytes.size());
    if (binary)
        plist_from_bin(data, length, &root);
    else
        plist_from_xml(data, length, &root);
    // Owns the tree from here on, so it is freed on each return, after valueFromNode has built its
    // result.
    PlistNode owner(root);
    if (!root)
        return failure(binary ? "unreadable binary plist" : "unreadable XML plist");
    return valueFromNode(root, 0, limits);
}

// An empty result means that libplist could not encode the value; callers must test for it.
Bytes plistToBytes(const PlistValue& value, PlistFormat format)
{
    PlistNode root(NodeBuilder::nodeFromValue(value));
    char* out = nullptr; // libplist writes only into a null pointer
    std::uint32_t length = 0;
    if (format == PlistFormat::XML)
        plist_to_xml(root.get(), &out, &length);
    else
        plist_to_bin(root.get(), &out, &length);
    if (!out)
        return {};
    // The text is copied because libplist owns its buffer, which must go back through the free
    // function of the same format.
    Bytes bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
    if (format == PlistFormat::XML)
        plist_to_xml_free(out);
    else
        plist_to_bin_free(out);
    return bytes;
}

ErrorOr<PlistValue> readPlistFile(const std::filesystem::path& path, const PlistLimits& limits)
{
    auto bytes = readWholeFile(path, limits.maxBytes);
    if (!bytes)
        return bytes.error();
    // Errors from reading the file name the path already; parse errors know only the bytes, so the
    // path is added here.
    auto value = plistFromBytes(bytes.value(), limits);
    if (!value)
        return failure(value.error().message + ": " + path.string());
    return value;
}

ErrorOr<void> writePlistFileAtomically(
    const std::filesystem::path& path, const PlistValue& value, PlistFormat format)
{
    // Encoding comes before any file is touched, so a value that cannot be encoded leaves the
    // folder as it was.
    Bytes bytes = plistToBytes(value, format);
    if (bytes.empty())
        return failure("cannot encode plist for " + path.string());

    // A bare name such as "a.plist" has no parent path and means the current folder. The temporary
    // file must be in the target's own folder, because rename does not work across file systems.
    std::filesystem::path folder
        = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // For "a.plist" the template is ".a.plist.XXXXXX". mkstemp writes the chosen name into the
    // string, which the calls below then use.
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return systemFailure("cannot create a temporary file in", folder);

    // The new file keeps the mode of the one it replaces (0644 for a new one).
    struct stat previous { };
    // The mask drops the file type bits. The mode has to be set explicitly since mkstemp creates
    // the file readable and writable by its owner only.
    mode_t mode = ::stat(path.c_str(), &previous) == 0 ? (previous.st_mode & 07777) : 0644;
    // The data is synced before the rename, so that after a crash the target's name does not lead
    // to contents that never reached the disk.
    bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // Saved because close may overwrite errno. close stands first in the next line so that it runs
    // even when writing has failed.
    int savedErrno = errno;
    written = (::close(fd) == 0) && written;
    if (!written) {
        errno = savedErrno;
        auto error = systemFailure("cannot write", temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which may change errno. The previous file is still
        // in place at this point.
        auto error = systemFailure("cannot rename over", path);
        ::unlink(temporary.c_str());
        return error;
    }

    // The rename is an entry in the folder, so the folder needs a sync of its own to make it last.
    // An error from here on does not mean that the old file is still there: the new contents are
    // already under the name.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return systemFailure("cannot open folder", folder);
    bool synced = ::fsync(folderFd) == 0;
    ::close(folderFd);
    if (!synced)
        return systemFailure("cannot sync folder", folder);
    return {};
}

} // namespace foundation
