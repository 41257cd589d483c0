#include "platform/appsupport/internal/MessageSpool.h"

#include "platform/foundation/internal/UnnamedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace appsupport {

device::ErrorOr<std::unique_ptr<MessageSpool>> MessageSpool::create(const std::filesystem::path& folder)
{
    int fd = foundation::openUnnamedFile(folder);
    if (fd < 0)
        return device::Error { "cannot make a spool file: " + describeFailure(errno, folder) };
    return std::unique_ptr<MessageSpool>(new MessageSpool(fd, folder));
}

MessageSpool::~MessageSpool()
{
    ::close(m_fd);
}

std::string MessageSpool::describeFailure(int error, const std::filesystem::path& folder)
{
    if (error == ENOSPC)
        return "no space left on the device (" + folder.string() + ")";
    return std::string(std::strerror(error)) + " (" + folder.string() + ")";
}

device::ErrorOr<void> MessageSpool::append(const std::uint8_t* bytes, std::size_t size)
{
    errno = 0;
    if (!foundation::writeAllAt(m_fd, { bytes, size }, m_size)) {
        // A write that takes nothing and tells no error is a full file system too.
        return device::Error { "cannot write its spool file: "
            + describeFailure(errno ? errno : ENOSPC, m_folder) };
    }
    m_size += size;
    return {};
}

device::ErrorOr<MessageSpool::Mapped> MessageSpool::map() const
{
    if (m_size == 0)
        return Mapped {};
    std::size_t length = std::size_t(m_size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, m_fd, 0);
    if (mapped == MAP_FAILED)
        return device::Error { "cannot map its spool file: " + describeFailure(errno, m_folder) };
    auto* data = static_cast<const std::uint8_t*>(mapped);
    // The mapping keeps the file's pages for itself: the descriptor can be closed.
    return Mapped { data, std::shared_ptr<const void>(data, [length](const void* at) {
                       ::munmap(const_cast<void*>(at), length);
                   }) };
}

} // namespace appsupport
