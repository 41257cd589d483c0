#pragma once

// Reading and writing property lists (XML and binary) through libplist.
//
// Readers check every value under limits: nesting depth, total size and the number of
// objects; a binary plist whose objects refer back to themselves (a cycle) is refused.
// Binary plists may share an object between containers: the limits apply to the tree the
// reader builds, with each shared object counted every time it is reached, and a plist
// past them is refused before any of that tree is built. Nothing read from outside
// reaches the caller unchecked.
//
// Values come back exactly as written: strings and keys code unit for code unit, reals
// and dates bit for bit, integers signed or unsigned as they were. Binary plists carry
// every value; XML cannot carry U+0000, unpaired surrogates, fractions of a second in
// dates or NaN bit patterns other than the usual one (see PlistIO.cpp for what is written
// instead).

#include "platform/device/ErrorOr.h"
#include "platform/foundation/PlistValue.h"

#include <filesystem>
#include <memory>
#include <span>

namespace foundation {

struct PlistLimits {
    std::size_t maxDepth = 64;
    std::size_t maxBytes = std::size_t(256) << 20; // the input, and the strings and data read from it
    std::size_t maxObjects = std::size_t(1) << 20; // values read, keys included
};

enum class PlistFormat { XML, Binary };

// Either format, told apart by the bytes themselves; `format`, when given, is set to it.
// With an `owner` that keeps `bytes` alive, the data values of a binary plist are pieces
// of `bytes` rather than copies.
device::ErrorOr<PlistValue> plistFromBytes(std::span<const std::uint8_t> bytes,
    const PlistLimits& limits = {}, PlistFormat* format = nullptr,
    std::shared_ptr<const void> owner = nullptr);
Bytes plistToBytes(const PlistValue& value, PlistFormat format);

// The checks of the binary reader (offsets, references, cycles, depth and the size once
// expanded) without building anything: linear in the objects of `bytes`, whatever they
// would unfold to.
device::ErrorOr<void> checkBinaryPlist(std::span<const std::uint8_t> bytes, const PlistLimits& limits);

// A binary plist only. Given an `owner` that keeps `bytes` alive, its data values are
// pieces of `bytes` sharing that owner, never copies; without, they are copies.
device::ErrorOr<PlistValue> binaryPlistFromBytes(std::span<const std::uint8_t> bytes,
    const PlistLimits& limits = {}, std::shared_ptr<const void> owner = nullptr);

device::ErrorOr<PlistValue> readPlistFile(
    const std::filesystem::path& path, const PlistLimits& limits = {}, PlistFormat* format = nullptr);
// The same, the data values of a binary file being pieces of the bytes read (which they
// keep alive) rather than copies: for files made mostly of data.
device::ErrorOr<PlistValue> readPlistFileSharingData(
    const std::filesystem::path& path, const PlistLimits& limits = {});

// Whether an atomic write also makes the new file outlive a crash of the machine (Synced),
// or only replaces the old one for every reader while the machine runs (NotSynced: for a
// file of the running device only, such as the pasteboard's, which the phone keeps in
// memory; it spares the two syncs, the most of such a write's time).
enum class WriteDurability { Synced, NotSynced };

// Atomic and durable: the bytes go to an unnamed temporary file in the same folder, which
// is fsync'ed, linked in under a temporary name and renamed over `path`; then the folder
// is fsync'ed. A reader sees the old file or the new one, never a torn one, even when the
// writer dies mid-way; a writer killed between the link and the rename leaves its file,
// which the next writer removes. NotSynced leaves out the two fsyncs.
device::ErrorOr<void> writeFileAtomically(const std::filesystem::path& path, const Bytes& bytes,
    WriteDurability durability = WriteDurability::Synced);
device::ErrorOr<void> writePlistFileAtomically(const std::filesystem::path& path, const PlistValue& value,
    PlistFormat format = PlistFormat::XML, WriteDurability durability = WriteDurability::Synced);

} // namespace foundation
