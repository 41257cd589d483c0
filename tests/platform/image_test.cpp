/*
 * Builds PNG, JPEG and GIF files in memory, decodes them through UIImage and compares the RGBA
 * bytes with pixels worked out independently or with a twin file. The global operator new is
 * replaced so that a test can measure the largest block requested during a piece of work, which
 * tells a refusal made from the header from one made after the pixel buffer was taken. UIImage
 * works in two stages: imageWithData judges the header, and asking for the pixels decodes them, so
 * tests choose the stage they exercise. The last test carries both stages into the pixel budget of
 * a compose sheet.
 */
#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIImage.h"
#include "tests/support/ImageFixtures.h"
#include "tools/common/TemporaryFolder.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <new>
#include <png.h>
#include <random>
#include <unistd.h>

// The largest single allocation through operator new while tracking is on: the decoders'
// pixel memory comes from there, so a refusal "before allocating" shows as a small figure.
namespace {
// Off except inside largestAllocationWhile, so allocations made by the test framework and by
// fixture building do not count.
std::atomic<bool> s_tracking { false };
std::atomic<std::size_t> s_largestAllocation { 0 };
} // namespace

// This replaces operator new for the whole test program, so each block must come from malloc to
// match the free() in the deletes below. The code here must not allocate through new itself, or it
// would call itself again. Memory that a C library takes directly with malloc does not pass
// through here and is not measured.
void* operator new(std::size_t size)
{
    if (s_tracking.load(std::memory_order_relaxed)) {
        // Keeps the maximum without a lock. When another thread changes the figure first,
        // compare_exchange_weak reloads it into seen and the test is made again: with 100 seen and
        // a size of 400, a rival store of 500 ends the loop and 500 stays.
        std::size_t seen = s_largestAllocation.load();
        while (size > seen && !s_largestAllocation.compare_exchange_weak(seen, size)) { }
    }
    // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
    // takes one.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Out of line, so the compiler does not see free() meet what operator new returned.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
// The compiler may call this form where it knows the size. The block is still a malloc block, so
// the size is not needed.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using foundation::Bytes;
using foundation::Ref;
using uikit::UIImage;
using uikit::UIImagePNGRepresentation;
using vellora::test::decodedImage;
using vellora::test::withStatedSize;

namespace {

// Four bytes a pixel in the order red, green, blue, alpha, rows from the top with no padding, so
// rgba holds width * height * 4 bytes.
struct Pixels {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> rgba;
};

// Red rises from left to right and green from top to bottom, so swapped axes or channels show up.
// Blue and alpha are constant, and the smooth slopes lose little in a JPEG.
Pixels gradient(std::uint32_t width, std::uint32_t height)
{
    Pixels p { width, height, {} };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Scales the column to 0..255: at width 17, x = 8 gives 8 * 255 / 16 = 127 and x = 16
            // gives 255. The max keeps a picture one pixel wide from dividing by zero.
            p.rgba.push_back(std::uint8_t(x * 255 / std::max(1u, width - 1)));
            p.rgba.push_back(std::uint8_t(y * 255 / std::max(1u, height - 1)));
            p.rgba.push_back(std::uint8_t(128));
            p.rgba.push_back(std::uint8_t(255));
        }
    }
    return p;
}

// ---- PNG written with libpng in the colour types the phone meets ----

using vellora::test::PNGLayout;
using vellora::test::writePNG;

// ---- JPEG and GIF ----

Bytes writeJPEG(const Pixels& p, int quality = 95)
{
    return vellora::test::jpegOfPixels(p.width, p.height, p.rgba, quality);
}

// The write callback for giflib. UserData is the Bytes pointer handed to EGifOpen, and the full
// length must be returned, since giflib takes any other count as a failed write.
int appendGIFBytes(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// A GIF of `indexes` (one byte a pixel) over a four-colour palette; index 3 transparent
// when `transparent`. The frame lies at `at` on a canvas of `canvas`, by default its own size.
struct Placement {
    std::uint32_t canvasWidth = 0;
    std::uint32_t canvasHeight = 0;
    // Offset of the frame on the canvas in pixels. Nothing here holds the frame inside the canvas,
    // so a test can let it overhang.
    int left = 0;
    int top = 0;
};
// The caller must supply at least width * height indexes, each from 0 to 3, in plain top-to-bottom
// order even when the file is to be interlaced. The giflib calls follow the order of the file:
// version, screen, then for each frame its control block, descriptor and rows, and last the close.
Bytes writeGIF(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& indexes,
    bool interlaced, bool transparent, int frames = 1, Placement at = {})
{
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendGIFBytes, &error);
    GifColorType colors[4] = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 9, 9, 9 } };
    ColorMapObject* map = GifMakeMapObject(4, colors);
    // Graphic control blocks belong to GIF89a. The version has to be set before the screen
    // descriptor, because that call writes the file's signature.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, int(at.canvasWidth ? at.canvasWidth : width),
        int(at.canvasHeight ? at.canvasHeight : height), 2, 0, map);
    for (int frame = 0; frame < frames; ++frame) {
        if (transparent) {
            // The set bit in the first byte says that a transparent index is given, the two middle
            // bytes are a zero delay, and the last byte is that index. The block applies to the
            // frame that follows, so it is written again before each one.
            GifByteType control[4] = { 1, 0, 0, 3 };
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        }
        EGifPutImageDesc(gif, at.left, at.top, int(width), int(height), interlaced, nullptr);
        std::vector<int> order;
        // giflib stores rows in the order they are given, so the interlaced order has to be made
        // here. For ten rows the four passes are 0 8, then 4, then 2 6, then 1 3 5 7 9.
        if (interlaced) {
            for (int pass : { 0, 1, 2, 3 }) {
                static const int start[] = { 0, 4, 2, 1 }, step[] = { 8, 8, 4, 2 };
                for (int y = start[pass]; y < int(height); y += step[pass])
                    order.push_back(y);
            }
        } else {
            for (int y = 0; y < int(height); ++y)
                order.push_back(y);
        }
        for (int y : order) {
            // EGifPutLine takes a writable row, so it gets a copy and the caller's indexes stay
            // intact for the next frame.
            std::vector<GifPixelType> line(indexes.begin() + y * width, indexes.begin() + (y + 1) * width);
            if (frame > 0)
                std::fill(line.begin(), line.end(), GifPixelType(1)); // later frames must not show
            EGifPutLine(gif, line.data(), int(width));
        }
    }
    // Closing writes the end of the file through the callback into out, so it must come before the
    // return.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// Returns the largest single request made during work, not the total, so many small allocations do
// not add up. Calls must not be nested: an inner one resets the figure and switches tracking off
// for the outer one.
std::size_t largestAllocationWhile(const std::function<void()>& work)
{
    s_largestAllocation = 0;
    s_tracking = true;
    work();
    s_tracking = false;
    return s_largestAllocation.load();
}

} // namespace

TEST(UIImage, PNGEncodingRoundTripsPixelForPixel)
{
    Pixels p = gradient(17, 9);
    // Only the alpha byte of the first pixel is cleared; its blue stays 128. The round trip must
    // keep that colour, which a conversion to premultiplied alpha would turn into 0.
    p.rgba[3] = 0; // one transparent pixel
    auto image = UIImage::imageWithRGBA({ p.width, p.height }, p.rgba);
    ASSERT_TRUE(image);
    auto png = UIImagePNGRepresentation(image);
    ASSERT_TRUE(png);
    auto decoded = UIImage::imageWithData(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), (UIImage::Size { 17, 9 }));
    EXPECT_EQ(decoded->rgba(), p.rgba);
    EXPECT_FALSE(UIImagePNGRepresentation(nullptr));
}

TEST(UIImage, DecodesThePNGColourTypesToRGBA)
{
    struct Case {
        const char* name;
        PNGLayout layout;
        std::uint32_t width, height;
        // Rows as libpng takes them, packed, with the high byte of a 16-bit sample first.
        std::vector<std::vector<png_byte>> rows;
        std::vector<std::uint8_t> expected;
    };
    // Gray is copied to all three colours and missing alpha becomes 255. A 16-bit sample is
    // expected as its high byte, 0x1234 as 0x12, and a transparent palette entry keeps its colour
    // under an alpha of 0.
    const Case cases[] = {
        { "rgb 8", { PNG_COLOR_TYPE_RGB, 8, false, {}, {} }, 2, 1, { { 1, 2, 3, 4, 5, 6 } },
            { 1, 2, 3, 255, 4, 5, 6, 255 } },
        { "gray 8 interlaced", { PNG_COLOR_TYPE_GRAY, 8, true, {}, {} }, 2, 2, { { 10, 20 }, { 30, 40 } },
            { 10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255, 40, 40, 40, 255 } },
        { "palette with transparency",
            { PNG_COLOR_TYPE_PALETTE, 8, false, { { 200, 100, 50 }, { 1, 2, 3 } }, { 255, 0 } }, 2, 1,
            { { 0, 1 } }, { 200, 100, 50, 255, 1, 2, 3, 0 } },
        { "rgba 16", { PNG_COLOR_TYPE_RGB_ALPHA, 16, false, {}, {} }, 1, 1,
            { { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0 } }, { 0x12, 0x56, 0x9A, 0xDE } },
        { "gray alpha 8", { PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}, {} }, 1, 1, { { 7, 77 } },
            { 7, 7, 7, 77 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes png = writePNG(c.layout, c.width, c.height, c.rows);
        auto image = UIImage::imageWithData(png);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), (UIImage::Size { c.width, c.height }));
        EXPECT_EQ(image->rgba(), c.expected);
    }
}

TEST(UIImage, DecodesJPEG)
{
    Pixels p = gradient(40, 24);
    auto image = UIImage::imageWithData(writeJPEG(p));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (UIImage::Size { 40, 24 }));
    // The largest difference in any one channel of any pixel. A single badly wrong pixel fails the
    // test, where an average would hide it.
    int worst = 0;
    for (std::size_t i = 0; i < p.rgba.size(); ++i)
        worst = std::max(worst, std::abs(int(image->rgba()[i]) - int(p.rgba[i])));
    EXPECT_LE(worst, 24) << "a lossy copy, but of the same picture";
}

TEST(UIImage, DecodesTheFirstFrameOfAGIFWithTransparencyAndInterlace)
{
    // Neighbouring rows differ, so interlaced rows left in file order would not match, and ten
    // rows are enough to put at least one row in each pass.
    std::vector<std::uint8_t> indexes;
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 3; ++x)
            indexes.push_back(std::uint8_t((x + y) % 4));
    }
    for (bool interlaced : { false, true }) {
        SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
        // The second frame is all index 1, so painting it over the first would turn the picture
        // green.
        auto image = UIImage::imageWithData(writeGIF(3, 10, indexes, interlaced, true, 2));
        ASSERT_TRUE(image);
        ASSERT_EQ(image->size(), (UIImage::Size { 3, 10 }));
        // Index 3 is expected as four zeros and not as its palette colour 9, 9, 9 with zero alpha:
        // a transparent pixel leaves the clear canvas as it was.
        const std::uint8_t palette[4][4]
            = { { 255, 0, 0, 255 }, { 0, 255, 0, 255 }, { 0, 0, 255, 255 }, { 0, 0, 0, 0 } };
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(0, std::memcmp(&image->rgba()[i * 4], palette[indexes[i]], 4));
        }
    }
}

TEST(UIImage, RefusesOversizedImagesFromTheirHeaderBeforeAllocatingPixels)
{
    Pixels small = gradient(16, 16);
    Bytes png = *UIImagePNGRepresentation(UIImage::imageWithRGBA({ 16, 16 }, small.rgba));
    Bytes jpeg = writeJPEG(small);
    Bytes gif = writeGIF(16, 16, std::vector<std::uint8_t>(256, 1), false, false);

    // The measure works: a real decode shows its pixel buffer.
    EXPECT_GE(largestAllocationWhile([&] { EXPECT_TRUE(decodedImage(png)); }), 16u * 16 * 4);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Both kinds of limit are covered: 16385x1 has few pixels but a long side, while 16000x7000
    // has shorter sides and 112 million pixels. Only the stated size is changed, so the data is
    // still that of a 16x16 picture.
    const Case cases[] = {
        { "PNG 20000x20000", withStatedSize(png, 20000, 20000) },
        { "PNG 16385x1", withStatedSize(png, 16385, 1) },
        { "PNG 16000x7000 (over 10^8 pixels)", withStatedSize(png, 16000, 7000) },
        { "JPEG 20000x20000", withStatedSize(jpeg, 20000, 20000) },
        { "JPEG 16000x7000", withStatedSize(jpeg, 16000, 7000) },
        { "GIF 20000x20000", withStatedSize(gif, 20000, 20000) },
        { "GIF 16000x7000", withStatedSize(gif, 16000, 7000) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t largest = largestAllocationWhile([&] { EXPECT_FALSE(UIImage::imageWithData(c.bytes)); });
        // One MiB leaves room for small working buffers but is far below the 448 MB that
        // 16000x7000 pixels would take. The pixels of 16385x1 would need only 65,540 bytes, so for
        // that case the null result is what counts.
        EXPECT_LT(largest, std::size_t(1) << 20);
    }
    EXPECT_FALSE(UIImage::imageWithRGBA({ 20000, 20000 }, {}));
}

TEST(UIImage, NeverCrashesOnDamagedOrForeignBytes)
{
    Pixels p = gradient(12, 8);
    std::vector<std::uint8_t> indexes(96, 2);
    const Bytes valid[] = {
        *UIImagePNGRepresentation(UIImage::imageWithRGBA({ 12, 8 }, p.rgba)),
        writeJPEG(p),
        writeGIF(12, 8, indexes, true, true),
    };
    // Empty input, bare signatures with nothing after them, a run of one byte and text of another
    // format must all give null at the header stage.
    for (const Bytes& bytes : { Bytes {}, Bytes { 0x89, 'P', 'N', 'G' }, Bytes { 0xFF, 0xD8, 0xFF },
             Bytes { 'G', 'I', 'F', '8', '9', 'a' }, Bytes(1000, 0xFF),
             Bytes { '<', 'h', 't', 'm', 'l', '>' } }) {
        EXPECT_FALSE(UIImage::imageWithData(bytes));
    }
    // The fixed seed makes the same damage on every run, so a failure can be repeated.
    std::mt19937 random(20261218);
    for (const Bytes& good : valid) {
        SCOPED_TRACE(good.size());
        // Every truncation, then random damage: each ends in an image or none, never a crash.
        for (std::size_t length = 0; length < good.size(); ++length) {
            // An image may be returned once its header is complete. Asking for rgba() makes the
            // decoder run over the cut data too.
            if (auto image = UIImage::imageWithData(std::span(good).first(length)))
                (void)image->rgba();
        }
        for (int round = 0; round < 300; ++round) {
            Bytes damaged = good;
            // Round 0 flips one bit, round 7 flips eight, then the count starts over. The first
            // eight bytes are spared, which keeps the signatures of all three formats whole, so
            // the damage reaches the parsers behind them.
            for (int flips = 0; flips < 1 + round % 8; ++flips)
                damaged[8 + random() % (damaged.size() - 8)] ^= std::uint8_t(1u << (random() % 8));
            if (auto image = decodedImage(damaged)) {
                // Damaged data may still decode to a picture, but its buffer must match the size
                // it states, or callers indexing by width and height would read outside it.
                EXPECT_EQ(image->rgba().size(), std::size_t(image->size().width) * image->size().height * 4);
            }
        }
    }
}

TEST(UIImage, ReadsAnImageFile)
{
    vellora::TemporaryFolder folder("vellora-image");
    ASSERT_TRUE(folder) << folder.error();
    std::filesystem::path path = folder / "menu.png";
    Pixels p = gradient(5, 5);
    Bytes png = *UIImagePNGRepresentation(UIImage::imageWithRGBA({ 5, 5 }, p.rgba));
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before it is read below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    auto image = UIImage::imageWithContentsOfFile(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (UIImage::Size { 5, 5 }));
    EXPECT_FALSE(UIImage::imageWithContentsOfFile(folder / "missing.png"));
}

TEST(UIImage, InterlacedPNGsDecodeToThePixelsOfTheirPlainTwins)
{
    struct Layout {
        const char* name;
        int colorType;
        int bitDepth;
        // Samples in a pixel; a palette index counts as one.
        int channels;
    };
    const Layout layouts[] = {
        { "gray 1", PNG_COLOR_TYPE_GRAY, 1, 1 },
        { "gray 4", PNG_COLOR_TYPE_GRAY, 4, 1 },
        { "gray 16", PNG_COLOR_TYPE_GRAY, 16, 1 },
        { "gray alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2 },
        { "rgb 8", PNG_COLOR_TYPE_RGB, 8, 3 },
        { "rgba 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4 },
        { "rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 4 },
        { "palette 2", PNG_COLOR_TYPE_PALETTE, 2, 1 },
        { "palette 8", PNG_COLOR_TYPE_PALETTE, 8, 1 },
    };
    // Red alone makes all 256 entries distinct, so a wrong index cannot give the right colour by
    // chance. The blue value wraps at 256: entry 40 gives 280, stored as 24.
    std::vector<vellora::test::PNGColor> palette;
    for (int i = 0; i < 256; ++i)
        palette.push_back({ png_byte(i), png_byte(255 - i), png_byte(i * 7) });
    // Small sizes leave some of the seven passes empty.
    const std::pair<std::uint32_t, std::uint32_t> sizes[]
        = { { 1, 1 }, { 2, 1 }, { 1, 5 }, { 3, 3 }, { 5, 2 }, { 9, 9 }, { 61, 37 } };
    std::mt19937 random(7);
    for (const Layout& layout : layouts) {
        for (auto [width, height] : sizes) {
            SCOPED_TRACE(
                std::string(layout.name) + " " + std::to_string(width) + "x" + std::to_string(height));
            std::vector<std::vector<png_byte>> rows(height);
            for (auto& row : rows) {
                // Bits rounded up to whole bytes: 61 pixels of 4-bit gray are 244 bits, so 31
                // bytes. Unused bits at the end of a row get random values as well and must not
                // affect the picture.
                row.resize((std::size_t(width) * layout.channels * layout.bitDepth + 7) / 8);
                for (auto& byte : row)
                    byte = png_byte(random());
            }
            PNGLayout plain { layout.colorType, layout.bitDepth, false, {}, {} };
            // One entry for each value the depth can hold, 4 at 2 bits and 256 at 8, so each
            // random index has a colour.
            if (layout.colorType == PNG_COLOR_TYPE_PALETTE)
                plain.palette.assign(palette.begin(), palette.begin() + (1 << layout.bitDepth));
            PNGLayout interlaced = plain;
            interlaced.interlaced = true;
            auto expected = UIImage::imageWithData(writePNG(plain, width, height, rows));
            auto image = UIImage::imageWithData(writePNG(interlaced, width, height, rows));
            ASSERT_TRUE(expected);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->size(), (UIImage::Size { width, height }));
            EXPECT_EQ(image->rgba(), expected->rgba());
            // At 8-bit RGBA the packed rows are already the expected output. Comparing with them
            // catches a mistake that both decodes share, which the twins alone would not show.
            if (layout.colorType == PNG_COLOR_TYPE_RGB_ALPHA && layout.bitDepth == 8) {
                std::vector<std::uint8_t> source;
                for (const auto& row : rows)
                    source.insert(source.end(), row.begin(), row.end());
                EXPECT_EQ(image->rgba(), source);
            }
        }
    }
}

TEST(UIImage, AGIFFrameIsPaintedAtItsPlaceOnAClearCanvas)
{
    struct Case {
        const char* name;
        std::uint32_t width, height;
        Placement at;
        bool interlaced;
    };
    // The second frame covers columns 6 to 12 and rows 5 to 13 of a 10x12 canvas, so only its
    // first 4 columns and 7 rows may appear. In the third, writeGIF replaces the zeros with the
    // frame's own size.
    const Case cases[] = {
        { "inside", 5, 11, { 12, 20, 4, 6 }, true },
        { "overhanging the right and bottom edges", 7, 9, { 10, 12, 6, 5 }, false },
        { "a screen left empty takes the frame's size", 4, 3, { 0, 0, 0, 0 }, false },
    };
    const std::uint8_t palette[4][4]
        = { { 255, 0, 0, 255 }, { 0, 255, 0, 255 }, { 0, 0, 255, 255 }, { 0, 0, 0, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> indexes;
        // Runs through the indexes 0, 3, 2, 1 and repeats, so each frame holds all the colours and
        // transparent pixels too.
        for (std::uint32_t i = 0; i < c.width * c.height; ++i)
            indexes.push_back(std::uint8_t(i * 7 % 4));
        auto image
            = UIImage::imageWithData(writeGIF(c.width, c.height, indexes, c.interlaced, true, 1, c.at));
        ASSERT_TRUE(image);
        std::uint32_t canvasWidth = c.at.canvasWidth ? c.at.canvasWidth : c.width;
        std::uint32_t canvasHeight = c.at.canvasHeight ? c.at.canvasHeight : c.height;
        ASSERT_EQ(image->size(), (UIImage::Size { canvasWidth, canvasHeight }));
        // Starts fully clear, so whatever the frame does not cover is expected as four zeros.
        std::vector<std::uint8_t> expected(std::size_t(canvasWidth) * canvasHeight * 4, 0);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                std::uint32_t canvasX = std::uint32_t(c.at.left) + x, canvasY = std::uint32_t(c.at.top) + y;
                // Pixels past the right or bottom edge are dropped, not wrapped into the next row
                // or used to enlarge the canvas.
                if (canvasX < canvasWidth && canvasY < canvasHeight)
                    std::memcpy(&expected[(std::size_t(canvasY) * canvasWidth + canvasX) * 4],
                        palette[indexes[y * c.width + x]], 4);
            }
        }
        EXPECT_EQ(image->rgba(), expected);
    }
}

TEST(UIImage, RefusesHeadersStatingMorePixelsThanTheirBytesCanHoldBeforeAllocatingPixels)
{
    using namespace vellora::test;
    // The densest images of each format decode; the same bytes stating more pixels do not.
    const Bytes png = blankPNG(4096, 4096);
    // Going from 2048 to 8192 on each side below is 4 * 4 = 16 times the pixels. That is 67
    // million, inside the limits on side and total tested earlier, so the refusal has to come from
    // weighing the stated size against the bytes.
    const Bytes jpeg = pictureJPEG(2048, 2048, { .busy = false, .components = 1 });
    const Bytes gif = writeGIF(1024, 1024, std::vector<std::uint8_t>(1024 * 1024, 1), false, false);
    for (const Bytes* dense : { &png, &jpeg, &gif }) {
        SCOPED_TRACE(dense->size());
        EXPECT_TRUE(decodedImage(*dense));
    }

    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        { "densest PNG stating twice its rows", withStatedSize(png, 4096, 8192) },
        { "flat JPEG stating sixteen times its pixels", withStatedSize(jpeg, 8192, 8192) },
        { "flat GIF stating a screen", withStatedSize(gif, kScreenWidth, kScreenHeight) },
    };
    int kind = 0;
    // The images are moved out of the returned container, which lives until the loop ends, to
    // avoid copying them. The running number tells them apart in a failure trace.
    for (Bytes& damaged : damagedScreenSizedImages(6))
        cases.push_back({ "damaged screen-sized image " + std::to_string(kind++), std::move(damaged) });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t largest = largestAllocationWhile([&] { EXPECT_FALSE(decodedImage(c.bytes)); });
        EXPECT_LT(largest, std::size_t(1) << 20);
    }
}

TEST(UIImage, AnImageOfDataStatesItsSizeAndDecodesWhenItsPixelsAreAskedFor)
{
    using namespace vellora::test;
    // 6 x 10^7 pixels stated, 240 MB decoded: none of it is taken until the pixels are.
    const Bytes damaged = withSpoiledDataChunk(blankPNG(10000, 6000, 1024), 1);
    Ref<UIImage> image;
    // Only imageWithData is measured, before anything asks for pixels, since that request starts
    // the decode. The header is whole, so an image comes back although its data is spoiled.
    std::size_t largest = largestAllocationWhile([&] { image = UIImage::imageWithData(damaged); });
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (UIImage::Size { 10000, 6000 }));
    EXPECT_LT(largest, std::size_t(1) << 20);
    EXPECT_TRUE(image->rgba().empty()) << "data damaged past its header gives no pixels";
    EXPECT_FALSE(UIImagePNGRepresentation(image));
}

// The post sheet's images share the pixels of one largest image.
TEST(UIImage, ImagesSharingABudgetTakeThePixelsTheirHeadersStateDecodedOrNot)
{
    using namespace vellora::test;
    Pixels small = gradient(40, 25);
    struct Step {
        const char* name;
        Bytes bytes;
        bool decodes;
        std::uint64_t pixelsLeftAfter;
    };
    // The steps share one sheet and depend on their order. The first takes 40 * 25 = 1000 pixels.
    // The 10000x10000 header then exceeds what is left by 1000 and costs nothing. The spoiled
    // image has a header that passes, so its 90 million pixels are spent although it fails,
    // leaving 9,999,000, exactly the 3000 * 3333 of the next image.
    const Step steps[] = {
        { "a real image", *UIImagePNGRepresentation(UIImage::imageWithRGBA({ 40, 25 }, small.rgba)), true,
            100'000'000 - 1000 },
        { "no image at all", Bytes { 'n', 'o', 't' }, false, 99'999'000 },
        { "a header stating more than is left", blankPNG(10000, 10000), false, 99'999'000 },
        { "a header stating more than its bytes hold", withStatedSize(blankPNG(40, 40), 9000, 10000), false,
            99'999'000 },
        { "an image that fails past its header", withSpoiledDataChunk(blankPNG(9000, 10000), 0), false,
            9'999'000 },
        { "a real image that still fits", blankPNG(3000, 3333), true, 0 },
        { "nothing is left", *UIImagePNGRepresentation(UIImage::imageWithRGBA({ 40, 25 }, small.rgba)), false,
            0 },
    };
    auto sheet
        = social::SLComposeViewController::composeViewControllerForServiceType(social::SLServiceTypeTwitter);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->imagePixelsLeft(), 100'000'000u);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // For bytes refused at the header, addImage receives a null image; it must return false
        // and leave the budget as it was.
        EXPECT_EQ(sheet->addImage(UIImage::imageWithData(step.bytes)), step.decodes);
        EXPECT_EQ(sheet->imagePixelsLeft(), step.pixelsLeftAfter);
    }
    // Only the two images that decoded are kept; the one that spent pixels and failed is not among
    // them.
    EXPECT_EQ(sheet->images().size(), 2u);
}
