/*
 * Maps anonymous memory in whole pages for message bytes and keeps one spare buffer in a slot
 * guarded by a mutex. A buffer leaves the slot through take(), grows through reserve(), and comes
 * back through giveBack(), called directly or by the deleter that share() installs. A reused
 * buffer still holds old bytes, and only its capacity is recorded here.
 */
#include "platform/appsupport/internal/MessageBuffer.h"

#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace appsupport {

namespace {

std::mutex s_keptLock;
std::unique_ptr<MessageBuffer> s_kept;

} // namespace

std::size_t MessageBuffer::capacityFor(std::size_t bytes)
{
    static const auto page = std::size_t(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 5000 bytes give 8192, and 0 gives 0.
    return (bytes + page - 1) / page * page;
}

std::unique_ptr<MessageBuffer> MessageBuffer::take()
{
    std::lock_guard guard(s_keptLock);
    // Moving out leaves the slot null, so two callers never get the same buffer.
    return s_kept ? std::move(s_kept) : std::make_unique<MessageBuffer>();
}

void MessageBuffer::giveBack(std::unique_ptr<MessageBuffer> buffer)
{
    if (!buffer || buffer->capacity() > kKeptBytes)
        return;
    // Declared before the guard, so destroyed after the unlock: munmap runs outside the lock.
    std::unique_ptr<MessageBuffer> dropped;
    std::lock_guard guard(s_keptLock);
    if (!s_kept || s_kept->capacity() < buffer->capacity())
        dropped = std::exchange(s_kept, std::move(buffer));
}

std::shared_ptr<const MessageBuffer> MessageBuffer::share(std::unique_ptr<MessageBuffer> buffer)
{
    return std::shared_ptr<const MessageBuffer>(buffer.release(), [](const MessageBuffer* shared) {
        giveBack(std::unique_ptr<MessageBuffer>(const_cast<MessageBuffer*>(shared)));
    });
}

std::size_t MessageBuffer::keptBytes()
{
    std::lock_guard guard(s_keptLock);
    return s_kept ? s_kept->capacity() : 0;
}

void MessageBuffer::dropKept()
{
    std::unique_ptr<MessageBuffer> dropped;
    std::lock_guard guard(s_keptLock);
    dropped = std::move(s_kept);
}

MessageBuffer::~MessageBuffer()
{
    if (m_data)
        ::munmap(m_data, m_capacity);
}

bool MessageBuffer::reserve(std::size_t bytes)
{
    if (bytes <= m_capacity)
        return true;
    std::size_t capacity = capacityFor(bytes);
    void* grown = m_data
        ? ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE)
        : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mremap leaves the old mapping intact, so the members change only past this check.
    if (grown == MAP_FAILED)
        return false;
    m_data = static_cast<std::uint8_t*>(grown);
    m_capacity = capacity;
    return true;
}

} // namespace appsupport
