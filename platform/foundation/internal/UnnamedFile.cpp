/*
 * Makes scratch files that have no name and writes whole buffers into them at explicit offsets,
 * leaving the descriptor's own file position alone.
 */
#include "platform/foundation/internal/UnnamedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace foundation {

int openUnnamedFile(const std::filesystem::path& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only errors that can mean O_TMPFILE is unsupported lead to the named fallback; others, such
    // as EACCES, go straight to the caller.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string pattern = (folder / ".unnamed.XXXXXX").string();
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(pattern.c_str());
    }
    return fd;
}

bool writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        // pwrite may take fewer bytes: 4096 of 10000 leaves 5904 to write at offset + 4096.
        bytes = bytes.subspan(std::size_t(written));
        offset += std::uint64_t(written);
    }
    return true;
}

} // namespace foundation
