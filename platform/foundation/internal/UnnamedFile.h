#pragma once

// Files with no name, for bytes a process keeps out of its memory: made in a folder with
// O_TMPFILE, or where the file system cannot, made with a name and unlinked at once. Such
// a file is gone with its last descriptor, however the process ends.

#include <cstdint>
#include <filesystem>
#include <span>

namespace foundation {

// A descriptor of a new unnamed file in `folder`, open for reading and writing; -1 with
// errno set when none can be made.
int openUnnamedFile(const std::filesystem::path& folder);

// Writes all of `bytes` at `offset` of `fd`; false when the file took not all of them.
bool writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

} // namespace foundation
