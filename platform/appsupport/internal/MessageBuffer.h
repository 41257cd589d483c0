#pragma once

// The bytes of one message as they arrive over the messaging center's socket: anonymous
// memory that grows by remapping, so that growing never copies what it holds and the
// memory taken follows the bytes that came, not the size a header announced.
//
// One buffer given back is kept for the next message (up to kKeptBytes): its pages are
// in memory already, and faulting fresh pages in costs more than receiving the bytes.
// The kept buffer is shared by the process; take(), giveBack(), keptBytes() and
// dropKept() may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace appsupport {

class MessageBuffer {
public:
    static constexpr std::size_t kKeptBytes = std::size_t(32) << 20;

    // The kept buffer, or an empty one.
    static std::unique_ptr<MessageBuffer> take();
    // Keeps `buffer` for the next message when it is no larger than kKeptBytes and larger
    // than the one kept already; frees it otherwise.
    static void giveBack(std::unique_ptr<MessageBuffer> buffer);
    // The same bytes, shared: the buffer is given back when the last owner lets go.
    static std::shared_ptr<const MessageBuffer> share(std::unique_ptr<MessageBuffer> buffer);
    // The memory of the kept buffer (0 when none is kept), and freeing it.
    static std::size_t keptBytes();
    static void dropKept();
    // The capacity a buffer takes to hold `bytes`.
    static std::size_t capacityFor(std::size_t bytes);

    MessageBuffer() = default;
    ~MessageBuffer();
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    // Room for at least `bytes`, keeping what the buffer holds; false when the memory is
    // not there (the buffer is then unchanged).
    bool reserve(std::size_t bytes);

    std::uint8_t* data() const { return m_data; }
    std::size_t capacity() const { return m_capacity; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_capacity = 0;
};

} // namespace appsupport
