#include "platform/foundation/internal/MappedBytes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

namespace foundation {

namespace {

// The owner of a mapping: its deleter also tells a mapping from any other owner.
struct Unmap {
    std::size_t length;
    void operator()(const void* base) const { ::munmap(const_cast<void*>(base), length); }
};

std::uintptr_t pageSize()
{
    static const auto s_size = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    return s_size;
}

} // namespace

std::optional<SharedBytes> mappedBytes(int fd, std::size_t size)
{
    if (size == 0)
        return std::nullopt;
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED)
        return std::nullopt;
    std::shared_ptr<const void> owner(static_cast<const void*>(base), Unmap { size });
    return SharedBytes(std::move(owner), { static_cast<const std::uint8_t*>(base), size });
}

void releaseReadPages(const SharedBytes& bytes, std::size_t offset)
{
    if (!std::get_deleter<Unmap>(bytes.owner()))
        return;
    // Only pages wholly inside the part read: the bytes around it may still be read.
    const std::uintptr_t page = pageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t from = (start + page - 1) & ~(page - 1);
    const std::uintptr_t to = (start + std::min(offset, bytes.size())) & ~(page - 1);
    // The file holds what leaves: a read-only mapping never differs from it.
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

} // namespace foundation
