#pragma once

// Bytes that stay in a file: mapped read-only, they come into the process's memory only
// where they are read, and a reader done with a part can let it go again (the file keeps
// it; reading it once more brings it back). A large blob a process holds for a while, and
// reads once from start to end, costs it little memory this way.

#include "platform/foundation/PlistValue.h"

#include <cstddef>
#include <optional>

namespace foundation {

// The first `size` bytes of the file open on `fd`, mapped read-only; the mapping outlives
// the descriptor. nullopt when they cannot be mapped (an empty file included).
std::optional<SharedBytes> mappedBytes(int fd, std::size_t size);

// A reader tells that it has read `bytes` up to `offset` and will not read that part again
// soon: where the bytes are a file's mapping, the pages wholly before `offset` leave the
// process's memory. Bytes in the process's own memory stay as they are.
void releaseReadPages(const SharedBytes& bytes, std::size_t offset);

} // namespace foundation
