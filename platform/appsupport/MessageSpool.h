#pragma once

// The bytes of one message that did not fit in the memory the messaging center gives
// messages in progress: an unnamed temporary file, written as the bytes arrive and mapped
// read-only once the message is whole. The file has no name from the start (or loses it
// at once where the file system cannot make it so), so it is gone with its descriptor,
// however the process ends.

#include "platform/foundation/ErrorOr.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace appsupport {

class MessageSpool {
public:
    // An empty spool in `folder`.
    static foundation::ErrorOr<std::unique_ptr<MessageSpool>> create(const std::filesystem::path& folder);

    ~MessageSpool();
    MessageSpool(const MessageSpool&) = delete;
    MessageSpool& operator=(const MessageSpool&) = delete;

    // Appends `bytes`; false when the file system took them not all.
    bool append(const std::uint8_t* bytes, std::size_t size);
    std::uint64_t size() const { return m_size; }

    // What the spool holds, mapped read-only: the bytes stay valid while the answer is
    // held, the spool itself may go. Null when the mapping fails.
    struct Mapped {
        const std::uint8_t* data = nullptr;
        std::shared_ptr<const void> owner;
    };
    Mapped map() const;

private:
    explicit MessageSpool(int fd)
        : m_fd(fd)
    {
    }

    int m_fd;
    std::uint64_t m_size = 0;
};

} // namespace appsupport
