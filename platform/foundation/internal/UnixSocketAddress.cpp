/*
 * Builds a socket address from a path, going through a folder descriptor when the path does not
 * fit. The address text then names that descriptor by number, so it resolves only in this process
 * and while the object holding it lives. Moves hand the descriptor over, leaving one owner to
 * close it.
 */
#include "platform/foundation/internal/UnixSocketAddress.h"

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace foundation {

using device::Error;
using device::ErrorOr;

namespace {

bool fits(const std::string& path)
{
    return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

} // namespace

ErrorOr<UnixSocketAddress> UnixSocketAddress::forPath(const std::filesystem::path& path)
{
    UnixSocketAddress result;
    std::string text = path.string();
    if (!fits(text)) {
        // An empty path comes here too and fails in open(), its parent being empty.
        result.m_folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (result.m_folder < 0)
            return Error { "cannot open the folder of " + text + ": " + std::strerror(errno) };
        text = "/proc/self/fd/" + std::to_string(result.m_folder) + "/" + path.filename().string();
        // The name alone must still fit: with descriptor 7 the prefix takes 16 bytes, leaving 91
        // of 107. On failure the destructor of `result` closes the folder.
        if (!fits(text))
            return Error { "socket name too long: " + path.filename().string() };
    }
    result.m_address.sun_family = AF_UNIX;
    std::memcpy(result.m_address.sun_path, text.c_str(), text.size() + 1);
    // Counts the family field, the text and its terminating NUL.
    result.m_length = socklen_t(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
}

UnixSocketAddress::UnixSocketAddress(UnixSocketAddress&& other) noexcept
    : m_address(other.m_address)
    , m_length(other.m_length)
    , m_folder(std::exchange(other.m_folder, -1))
{
}

UnixSocketAddress& UnixSocketAddress::operator=(UnixSocketAddress&& other) noexcept
{
    if (this != &other) {
        if (m_folder >= 0)
            ::close(m_folder);
        m_address = other.m_address;
        m_length = other.m_length;
        m_folder = std::exchange(other.m_folder, -1);
    }
    return *this;
}

UnixSocketAddress::~UnixSocketAddress()
{
    if (m_folder >= 0)
        ::close(m_folder);
}

} // namespace foundation
