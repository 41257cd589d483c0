/*
 * Holds a block of bytes in an unnamed file, or in memory when that fails, and gives it back
 * through read(). m_fd records the outcome: when it is not negative the file holds m_size bytes,
 * and at -1 m_inMemory holds them. The object owns the descriptor, so a move leaves -1 behind and
 * it is closed once.
 */
#include "platform/uikit/internal/PageCacheFile.h"

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/MappedBytes.h"
#include "platform/foundation/internal/UnnamedFile.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace uikit {

PageCacheFile::PageCacheFile(foundation::SharedBytes bytes)
    : m_size(bytes.size())
{
    // Empty input keeps m_fd at -1, so read() answers the empty m_inMemory and never maps a zero
    // length.
    if (bytes.empty())
        return;
    // In the phone's caches, on its storage, as a web view's cache is; else in the system's
    // temporary folder; else the bytes stay in memory.
    m_fd = foundation::openUnnamedFile(device::DeviceRoot::resolve(device::paths::caches));
    std::error_code error;
    if (m_fd < 0) {
        const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
        m_fd = error ? -1 : foundation::openUnnamedFile(folder);
    }
    // A failed write goes straight to memory, even when the file was in the caches folder; the
    // temporary folder is tried only when opening fails.
    if (m_fd >= 0 && !foundation::writeAllAt(m_fd, bytes, 0)) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0)
        m_inMemory = std::move(bytes);
}

PageCacheFile::PageCacheFile(PageCacheFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_size(std::exchange(other.m_size, 0))
    , m_inMemory(std::move(other.m_inMemory))
{
}

PageCacheFile& PageCacheFile::operator=(PageCacheFile&& other) noexcept
{
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = std::exchange(other.m_size, 0);
        m_inMemory = std::move(other.m_inMemory);
    }
    return *this;
}

PageCacheFile::~PageCacheFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

foundation::SharedBytes PageCacheFile::read() const
{
    if (m_fd < 0)
        return m_inMemory;
    if (auto mapped = foundation::mappedBytes(m_fd, m_size))
        return std::move(*mapped);
    // Where the file cannot be mapped, a copy in memory.
    foundation::Bytes bytes(m_size);
    std::size_t at = 0;
    while (at < m_size) {
        // Reads at an explicit offset, so the descriptor's file position is neither used nor
        // moved. If 4096 of 10000 bytes arrive, the next call asks for 5904 at offset 4096.
        ssize_t got = ::pread(m_fd, bytes.data() + at, m_size - at, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before m_size; a partial page is dropped, not returned.
        if (got <= 0)
            return {};
        at += std::size_t(got);
    }
    return bytes;
}

} // namespace uikit
