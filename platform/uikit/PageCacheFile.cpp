#include "platform/uikit/PageCacheFile.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>

namespace uikit {

namespace {

int unnamedFile()
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error)
        return -1;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string pattern = (folder / ".page-cache.XXXXXX").string();
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(pattern.c_str());
    }
    return fd;
}

bool writeAll(int fd, const foundation::Bytes& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t written = ::pwrite(fd, bytes.data() + at, bytes.size() - at, off_t(at));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += std::size_t(written);
    }
    return true;
}

} // namespace

PageCacheFile::PageCacheFile(foundation::Bytes bytes)
    : m_size(bytes.size())
{
    if (bytes.empty())
        return;
    m_fd = unnamedFile();
    if (m_fd >= 0 && !writeAll(m_fd, bytes)) {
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

foundation::Bytes PageCacheFile::read() const
{
    if (m_fd < 0)
        return m_inMemory;
    foundation::Bytes bytes(m_size);
    std::size_t at = 0;
    while (at < m_size) {
        ssize_t got = ::pread(m_fd, bytes.data() + at, m_size - at, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};
        at += std::size_t(got);
    }
    return bytes;
}

} // namespace uikit
