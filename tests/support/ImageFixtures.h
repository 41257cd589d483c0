#pragma once

// Images for tests and benchmarks: real ones written with libpng, libjpeg and giflib, and
// damaged ones that state a screen-sized picture (16384 x 6103, just under 10^8 pixels,
// 400 MB decoded) in a few hundred bytes. Also the process's peak memory, for showing
// what a decoder took.

#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIImage.h"

#include <cstdint>
#include <vector>

namespace vellora::test {

using foundation::Bytes;

inline constexpr std::uint32_t kScreenWidth = 16384;
inline constexpr std::uint32_t kScreenHeight = 6103;

// A PNG of `width` x `height` black pixels, grey of one bit, compressed as tightly as zlib
// goes: the most pixels a PNG packs into its bytes. Its image data comes in chunks of at
// most `chunkBytes`.
// A PNG written by libpng in the colour type, depth and layout given, of `rows` as they
// stand in the file (each already in the colour type's bytes).
struct PNGColor {
    std::uint8_t red, green, blue;
};
struct PNGLayout {
    int colorType; // PNG_COLOR_TYPE_*
    int bitDepth;
    bool interlaced;
    std::vector<PNGColor> palette;
    std::vector<std::uint8_t> transparency;
};
Bytes writePNG(const PNGLayout& layout, std::uint32_t width, std::uint32_t height,
    std::vector<std::vector<std::uint8_t>> rows);

Bytes blankPNG(std::uint32_t width, std::uint32_t height, std::size_t chunkBytes = 8192);

// The same PNG with the checksum of its `chunk`-th image data chunk (from 0) spoiled: it
// reads well up to that chunk, then fails.
Bytes withSpoiledDataChunk(Bytes png, int chunk);

// The same PNG, JPEG (baseline or progressive) or GIF with its header stating another
// size (a GIF's screen and first frame both).
Bytes withStatedSize(Bytes image, std::uint16_t width, std::uint16_t height);

// The offset of the JPEG marker 0xFF `code`, or npos.
std::size_t markerAt(const Bytes& jpeg, std::uint8_t code);

// A JPEG of a `width` x `height` picture: smooth waves like a photo's when `busy`, one
// flat colour otherwise. `progressive` writes libjpeg's usual ten scans, `arithmetic`
// codes it arithmetically instead of with Huffman tables.
struct JPEGLayout {
    bool busy = true;
    bool progressive = false;
    bool arithmetic = false;
    int components = 3;
};
Bytes pictureJPEG(std::uint32_t width, std::uint32_t height, JPEGLayout layout = {});

// A baseline JPEG of the RGBA pixels `rgba` (their alpha left out) at `quality`.
Bytes jpegOfPixels(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba, int quality);

// A progressive JPEG of one grey component in `scans` scans (at most 127): the DC first,
// then single AC coefficients but for their lowest bit, then those bits.
Bytes manyScanJPEG(std::uint32_t width, std::uint32_t height, int scans, bool busy);

// A 216-byte JPEG found by fuzzing: arithmetic coded, progressive, stating a screen-sized
// picture whose data ends in its first scan. It used to take seconds to decode.
Bytes fuzzedArithmeticJPEG();

// `count` damaged images, PNG, GIF and JPEG in turn, each stating a screen-sized picture
// in at most about a kilobyte: data cut short, a checksum that fails, a frame whose coded
// data stops, a canvas around a single pixel.
std::vector<Bytes> damagedScreenSizedImages(std::size_t count);

// imageWithData: with its pixels decoded at once: null when the data gives no image or its
// pixels do not decode.
foundation::Ref<uikit::UIImage> decodedImage(const Bytes& data);

// The process's peak resident memory in bytes since the last resetPeakMemory(); the
// reset fails (false) where the kernel does not offer it.
bool resetPeakMemory();
std::size_t peakMemory();

} // namespace vellora::test
