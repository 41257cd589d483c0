#pragma once

// One open file descriptor, closed when it goes.

#include <unistd.h>
#include <utility>

namespace device {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    int get() const { return m_fd; }
    // The descriptor, no longer closed here.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace device
