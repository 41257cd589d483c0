#pragma once

// The address of a Unix socket file. sun_path holds at most 107 bytes, less than a
// device root deep in a build folder needs; a longer path is reached through an open
// handle of its folder ("/proc/self/fd/N/name"), which bind() and connect() resolve
// like the path itself.

#include "platform/device/ErrorOr.h"

#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>

namespace foundation {

class UnixSocketAddress {
public:
    static device::ErrorOr<UnixSocketAddress> forPath(const std::filesystem::path& path);

    UnixSocketAddress(UnixSocketAddress&& other) noexcept;
    UnixSocketAddress& operator=(UnixSocketAddress&& other) noexcept;
    UnixSocketAddress(const UnixSocketAddress&) = delete;
    UnixSocketAddress& operator=(const UnixSocketAddress&) = delete;
    ~UnixSocketAddress();

    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t length() const { return m_length; }

private:
    UnixSocketAddress() = default;

    sockaddr_un m_address {};
    socklen_t m_length = 0;
    int m_folder = -1; // held open while the address is in use
};

} // namespace foundation
