#pragma once

// The bytes of one message that did not fit in the memory the messaging center gives
// messages in progress: an unnamed temporary file, written as the bytes arrive and mapped
// read-only once the message is whole. The file has no name from the start (or loses it
// at once where the file system cannot make it so), so it is gone with its descriptor,
// however the process ends.

#include "platform/device/ErrorOr.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace appsupport {

class MessageSpool {
public:
    // An empty spool in `folder`.
    static device::ErrorOr<std::unique_ptr<MessageSpool>> create(const std::filesystem::path& folder);

    ~MessageSpool();
    MessageSpool(const MessageSpool&) = delete;
    MessageSpool& operator=(const MessageSpool&) = delete;

    // Appends `bytes`; fails, saying why, when the file system took them not all.
    device::ErrorOr<void> append(const std::uint8_t* bytes, std::size_t size);
    std::uint64_t size() const { return m_size; }

    // What the spool holds, mapped read-only: the bytes stay valid while the answer is
    // held, the spool itself may go. Fails, saying why, when it cannot be mapped.
    struct Mapped {
        const std::uint8_t* data = nullptr;
        std::shared_ptr<const void> owner;
    };
    device::ErrorOr<Mapped> map() const;

    // A failure of the file system in words for the log, naming the folder: ENOSPC as
    // "no space left on the device (FOLDER)".
    static std::string describeFailure(int error, const std::filesystem::path& folder);

private:
    MessageSpool(int fd, std::filesystem::path folder)
        : m_fd(fd)
        , m_folder(std::move(folder))
    {
    }

    int m_fd;
    std::filesystem::path m_folder;
    std::uint64_t m_size = 0;
};

} // namespace appsupport
