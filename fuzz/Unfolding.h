#pragma once

// Binary property lists may share an object between containers, so a few hundred bytes
// can unfold to a million objects, and the readers take that much (their limits are far
// above any real file): one such input costs a fuzz target a second or more, every
// mutation of it as much again, and all of it repeats the steps a few objects already
// take. A target leaves out the inputs its reader would take but that unfold past a few
// thousand objects (LLVMFuzzerTestOneInput answers -1, so they never join the corpus).
// Inputs past the readers' own limits still reach the readers, which must refuse them
// before building anything: the doubling arrays of the corpora are such inputs.

#include "platform/foundation/internal/PlistIO.h"

#include <cstdint>
#include <span>

namespace vellora::fuzz {

// Whether `bytes` are a binary plist the readers take that unfolds past the fuzz bound.
inline bool unfoldsAtLength(std::span<const std::uint8_t> bytes)
{
    constexpr foundation::PlistLimits kReaders {};
    constexpr foundation::PlistLimits kFuzzBound { kReaders.maxDepth, std::size_t(256) << 10, 2048 };
    return bytes.size() > 8 && bytes[0] == 'b' && !foundation::checkBinaryPlist(bytes, kFuzzBound)
        && bool(foundation::checkBinaryPlist(bytes, kReaders));
}

} // namespace vellora::fuzz
