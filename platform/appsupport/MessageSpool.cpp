#include "platform/appsupport/MessageSpool.h"

#include "platform/foundation/UnnamedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace appsupport {

foundation::ErrorOr<std::unique_ptr<MessageSpool>> MessageSpool::create(const std::filesystem::path& folder)
{
    int fd = foundation::openUnnamedFile(folder);
    if (fd < 0)
        return foundation::Error { "cannot spool a message in " + folder.string() + ": "
            + std::strerror(errno) };
    return std::unique_ptr<MessageSpool>(new MessageSpool(fd));
}

MessageSpool::~MessageSpool()
{
    ::close(m_fd);
}

bool MessageSpool::append(const std::uint8_t* bytes, std::size_t size)
{
    if (!foundation::writeAllAt(m_fd, { bytes, size }, m_size))
        return false;
    m_size += size;
    return true;
}

MessageSpool::Mapped MessageSpool::map() const
{
    // mmap() refuses a zero length, so an empty spool also answers null.
    if (m_size == 0)
        return { nullptr, nullptr };
    std::size_t length = std::size_t(m_size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, m_fd, 0);
    if (mapped == MAP_FAILED)
        return { nullptr, nullptr };
    auto* data = static_cast<const std::uint8_t*>(mapped);
    // The mapping keeps the file's pages for itself: the descriptor can be closed.
    return { data, std::shared_ptr<const void>(data, [length](const void* at) {
                ::munmap(const_cast<void*>(at), length);
            }) };
}

} // namespace appsupport
