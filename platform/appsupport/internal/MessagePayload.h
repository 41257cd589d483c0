#pragma once

// The user info of a messaging-center message on the wire: a binary property list
// ("bplist00"), written and read here rather than through libplist, whose writer and
// reader copy and hash every byte blob several times over (a 20 MB share request took
// about 100 ms there, against a few ms for the socket copy itself).
//
// The writer hands back the plist as pieces to send with one sendmsg(): its own bytes,
// and the blobs of the value in place, never copied. Reading is the foundation's binary
// plist reader: it checks every object against the bytes it has (offsets, sizes, types),
// refuses cycles, and bounds the nesting depth and the bytes and objects it hands out (a
// plist whose objects are shared many times over could otherwise expand without end).
// Given the owner of the bytes, it hands out blobs as pieces of them, never copied.

#include "platform/device/ErrorOr.h"
#include "platform/foundation/PlistValue.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace appsupport {

class MessagePayload {
public:
    struct Limits {
        std::size_t maxDepth = 64;
        // Of strings (two bytes a UTF-16 unit, as they are held) and blobs handed out:
        // twice the messaging center's bound, so any message within it whose objects are
        // not shared reads whole.
        std::uint64_t maxBytes = std::uint64_t(256) << 20;
        std::uint64_t maxObjects = std::uint64_t(1) << 18; // decoded, shared ones counted each time
    };

    // Writes `value`. The pieces point into this object and into `value`: both must
    // stay alive and unchanged while the pieces are used.
    explicit MessagePayload(const foundation::PlistValue& value);
    // Writes `value`, which it keeps for the blobs its pieces point into; each string is
    // let go as soon as it is written, so a large text is not held twice.
    explicit MessagePayload(foundation::PlistValue&& value);
    MessagePayload(const MessagePayload&) = delete;
    MessagePayload& operator=(const MessagePayload&) = delete;

    std::vector<std::span<const std::uint8_t>> pieces() const;
    std::uint64_t size() const { return m_size; }

    // With an `owner` that keeps `bytes` alive, the blobs of the result are pieces of
    // `bytes` sharing it; without, they are copies.
    static device::ErrorOr<foundation::PlistValue> decode(std::span<const std::uint8_t> bytes,
        const Limits& limits, std::shared_ptr<const void> owner = nullptr);
    static device::ErrorOr<foundation::PlistValue> decode(std::span<const std::uint8_t> bytes)
    {
        return decode(bytes, Limits {});
    }

private:
    struct Piece {
        bool own; // in m_own (at `offset`), or a blob of the value (at `blob`)
        std::size_t offset;
        const std::uint8_t* blob;
        std::size_t size;
    };

    void write(const foundation::PlistValue& value);
    // `Value` is a const PlistValue, or a PlistValue of m_value whose strings are let go.
    template <class Value> std::uint64_t writeObject(Value& value);
    static std::uint64_t ownBytesAtMost(const foundation::PlistValue& value);
    void writeMarker(std::uint8_t type, std::uint64_t count);
    void writeInteger(std::uint64_t value, int bytes);
    void appendOwn(const void* bytes, std::size_t size);
    // `size` more bytes of its own, to be filled in at the answer.
    std::uint8_t* appendOwnSpace(std::size_t size);
    void appendBlob(std::span<const std::uint8_t> blob);

    foundation::PlistValue m_value; // when it was given to keep
    int m_refSize = 1;
    std::vector<std::uint8_t> m_own;
    std::vector<Piece> m_pieces;
    std::vector<std::uint64_t> m_offsets;
    std::uint64_t m_size = 0;
};

} // namespace appsupport
