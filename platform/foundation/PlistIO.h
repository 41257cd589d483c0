#pragma once

// Reading and writing property lists (XML and binary) through libplist.
//
// Readers check every value under limits: nesting depth and total size; a binary plist
// whose objects refer back to themselves (a cycle) is refused. Nothing read from outside
// reaches the caller unchecked.

#include "platform/foundation/ErrorOr.h"
#include "platform/foundation/PlistValue.h"

#include <filesystem>
#include <span>

namespace foundation {

struct PlistLimits {
    std::size_t maxDepth = 64;
    std::size_t maxBytes = std::size_t(256) << 20;
};

enum class PlistFormat { XML, Binary };

// Either format, told apart by the bytes themselves.
ErrorOr<PlistValue> plistFromBytes(std::span<const std::uint8_t> bytes, const PlistLimits& limits = {});
Bytes plistToBytes(const PlistValue& value, PlistFormat format);

ErrorOr<PlistValue> readPlistFile(const std::filesystem::path& path, const PlistLimits& limits = {});

// Atomic and durable: the bytes go to a temporary file in the same folder, which is
// fsync'ed and renamed over `path`; then the folder is fsync'ed. A reader sees the old
// file or the new one, never a torn one, even when the writer dies mid-way.
ErrorOr<void> writePlistFileAtomically(const std::filesystem::path& path, const PlistValue& value,
    PlistFormat format = PlistFormat::XML);

} // namespace foundation
