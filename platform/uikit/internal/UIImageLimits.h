#pragma once

// The largest image the stand-in's UIImage decodes: no more pixels on a side, nor in all,
// than these. A phone has limits of its own; these belong to the stand-in's side.

#include <cstdint>

namespace uikit {

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

} // namespace uikit
