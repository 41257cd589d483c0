/*
 * Makes encoded images in memory, valid and deliberately broken, and reads the process's peak
 * memory around their decoding. The encoders collect a PNG or JPEG into a Bytes value through
 * libpng and libjpeg, while the small GIFs are put together byte by byte. The damaging helpers
 * take finished bytes by value, patch a few of them and return the result, so the caller's image
 * stays as it was. To measure a decoder, call resetPeakMemory(), decode, then read peakMemory();
 * the figure covers the whole process, other threads included.
 */
#include "tests/support/ImageFixtures.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <string>

namespace vellora::test {

namespace {

// The CRC-32 that PNG chunks carry, bit by bit: start from all ones, shift right, complement at
// the end. 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial
// is mixed in without a branch.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// PNG stores its integers with the high byte first: 16384 is written as 00 00 40 00.
void putBigEndian32(std::uint8_t* at, std::uint32_t value)
{
    at[0] = std::uint8_t(value >> 24);
    at[1] = std::uint8_t(value >> 16);
    at[2] = std::uint8_t(value >> 8);
    at[3] = std::uint8_t(value);
}

std::uint32_t bigEndian32(const std::uint8_t* at)
{
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

// libpng's write callback. png_set_write_fn() was given the address of the caller's Bytes, so that
// object must stay alive and in place until writing ends.
void appendPNGBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Rows of zeros: black, or transparent black with an alpha channel.
Bytes writeBlankPNG(
    std::uint32_t width, std::uint32_t height, int colorType, int bitDepth, std::size_t chunkBytes)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, with setjmp() then returning non-zero. The
    // struct is freed and the caller gets empty bytes, not a partial file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, appendPNGBytes, nullptr);
    png_set_compression_level(png, 9);
    // libpng emits an image data chunk whenever this buffer fills, so its size caps the chunks and
    // decides how many withSpoiledDataChunk() can choose from.
    png_set_compression_buffer_size(png, chunkBytes);
    // Without filtering each row's filter byte is 0 as well, so zlib sees one unbroken run of
    // zeros.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    int channels = colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    // Bits rounded up to whole bytes: 16384 pixels of 1 bit take 2048 bytes, 17 pixels take 3.
    std::vector<png_byte> row((std::size_t(width) * channels * bitDepth + 7) / 8, 0);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct JPEGScript {
    std::vector<jpeg_scan_info> scans;
};

// Fills the samples of row `y` (`components` a pixel).
using JPEGRows = std::function<void(std::uint32_t y, std::uint8_t* row)>;

// Encodes a picture row by row. The samples come from `fill` if given, otherwise from the formula
// below; `script` takes precedence over layout.progressive, and a quality of 0 keeps libjpeg's
// default. A fatal libjpeg error ends the process through the standard error handler, so there is
// no failure result.
Bytes writeJPEG(std::uint32_t width, std::uint32_t height, const JPEGLayout& layout, const JPEGScript* script,
    const JPEGRows& fill = {}, int quality = 0)
{
    jpeg_compress_struct jpeg {};
    jpeg_error_mgr errors {};
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and replaces it as the data grows. `buffer` and `size` are
    // final only after jpeg_finish_compress(), and freeing the buffer is left to this function.
    jpeg_mem_dest(&jpeg, &buffer, &size);
    jpeg.image_width = width;
    jpeg.image_height = height;
    jpeg.input_components = layout.components;
    jpeg.in_color_space = layout.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Depends on in_color_space and overwrites the coding settings, so the colour space must be
    // set before this call, and quality, arithmetic coding and scans after it.
    jpeg_set_defaults(&jpeg);
    if (quality > 0)
        jpeg_set_quality(&jpeg, quality, TRUE);
    jpeg.arith_code = layout.arithmetic ? TRUE : FALSE;
    if (script) {
        // libjpeg keeps this pointer, not a copy, so the script must outlive the compression.
        jpeg.scan_info = script->scans.data();
        jpeg.num_scans = int(script->scans.size());
    } else if (layout.progressive) {
        jpeg_simple_progression(&jpeg);
    }
    jpeg_start_compress(&jpeg, TRUE);
    std::vector<std::uint8_t> row(std::size_t(width) * layout.components);
    while (jpeg.next_scanline < height) {
        double y = jpeg.next_scanline;
        if (fill)
            fill(jpeg.next_scanline, row.data());
        // Does nothing when `fill` is given. The waves stay between 128 - 90 = 38 and 128 + 90 =
        // 218, so the conversion to a byte cannot wrap; the flat colour is 200, 160, 120 for
        // channels 0, 1, 2.
        for (std::size_t i = 0; !fill && i < row.size(); ++i) {
            double x = double(i / layout.components);
            int channel = int(i % layout.components);
            row[i] = layout.busy ? std::uint8_t(
                         128 + 90 * std::sin(x * 0.07 + y * 0.05 + channel) * std::cos(x * 0.013 - y * 0.02))
                                 : std::uint8_t(200 - 40 * channel);
        }
        JSAMPROW rows[] = { row.data() };
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    jpeg_finish_compress(&jpeg);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&jpeg);
    std::free(buffer);
    return out;
}

// A GIF's header and logical screen of the given size with a palette of two colours.
Bytes gifScreen(std::uint16_t width, std::uint16_t height)
{
    // Sizes go low byte first: a width of 16384 becomes 00 40. The 0x80 flag says that a palette
    // follows, here 6 bytes, so the first frame starts at offset 19.
    return { 'G', 'I', 'F', '8', '9', 'a', std::uint8_t(width), std::uint8_t(width >> 8),
        std::uint8_t(height), std::uint8_t(height >> 8), 0x80, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00,
        0xFF };
}

// A frame at the screen's corner whose coded data holds a single pixel and then ends.
void appendOnePixelFrame(Bytes& gif, std::uint16_t width, std::uint16_t height)
{
    // The stated width and height may exceed the one coded pixel, which is how a frame runs out of
    // data. The last byte ends the GIF, so nothing more should be appended after this.
    const std::uint8_t frame[]
        = { 0x2C, 0x00, 0x00, 0x00, 0x00, std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(height),
              std::uint8_t(height >> 8), 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B };
    gif.insert(gif.end(), std::begin(frame), std::end(frame));
}

// Base64 of the file kept in fuzz/corpus/image_decode/fuzzed-arithmetic.jpg.
constexpr const char* kFuzzedArithmeticJPEG
    = "/9j/2wBDAAgGBgcGBQgHyAcJCQgKDBQNDAsLDBkSEw8dGh8eICQuJyAiLCMcHCg2KSwwKTQ0NB8nND1HSbm2uWE4Mlg8LjM0Mv/"
      "bAEMBCQ"
      "lHSUY4LTkEYQTHAAMALGf2AAAAR////wAyMjIyMjIyMjIyMjIyR0lGMTZhBC0ExwADACxn9gAAAAQABAAAMv/"
      "KABEIF9dAAAMBIgACEQED"
      "EQEmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmAAAAAQP/2gAMAwEAAhADEAAAAZVDRwFJADsI";

// Gathers 6 bits a character and emits a byte once 8 are pending: "QUJD" leaves 6, 4, 2 and 0 bits
// over and gives the bytes of "ABC". Characters outside the alphabet, '=' included, are skipped,
// and leftover bits at the end are dropped.
Bytes fromBase64(const char* text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char* c = text; *c; ++c) {
        int v = value(*c);
        if (v < 0)
            continue;
        bits = bits << 6 | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already emitted are still there above the new byte; the conversion to 8 bits
            // cuts them off.
            out.push_back(std::uint8_t(bits >> count));
        }
    }
    return out;
}

} // namespace

// Returns the first matching byte pair without walking the segments. Comparing i + 1 with the size
// keeps empty input out of the loop, where size() - 1 would wrap around.
std::size_t markerAt(const Bytes& jpeg, std::uint8_t code)
{
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code)
            return i;
    return std::string::npos;
}

Bytes blankPNG(std::uint32_t width, std::uint32_t height, std::size_t chunkBytes)
{
    return writeBlankPNG(width, height, PNG_COLOR_TYPE_GRAY, 1, chunkBytes);
}

// Steps from chunk to chunk by their stated lengths, so `png` must be well formed. With no data
// chunk of that index it comes back unchanged.
Bytes withSpoiledDataChunk(Bytes png, int chunk)
{
    // Signature (8), then chunks: length (4), type (4), data, checksum (4).
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::size_t length = bigEndian32(&png[at]);
        // && evaluates chunk-- for IDAT chunks only, so other chunks do not count. Flipping all
        // bits of one checksum byte is certain to change it.
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0 && chunk-- == 0) {
            png[at + 8 + length] ^= 0xFF;
            break;
        }
        // The 12 covers length, type and checksum: from the 13-byte IHDR at 8 the walk goes on to
        // 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    return png;
}

// Tells the format by the first byte and patches the size fields in place, leaving the coded
// pixels alone, so header and data disagree. Input of another format, or too short, comes back
// unchanged.
Bytes withStatedSize(Bytes image, std::uint16_t width, std::uint16_t height)
{
    if (image.size() > 33 && image[0] == 0x89) {
        // PNG: signature (8), length (4), "IHDR" (4), width, height; checksum after 13 bytes.
        putBigEndian32(&image[16], width);
        putBigEndian32(&image[20], height);
        // The checksum covers type and data, 4 + 13 = 17 bytes from offset 12. With the old one
        // left in place a decoder could reject the header as corrupt and never act on the new
        // size.
        putBigEndian32(&image[29], crc32(&image[12], 17));
    } else if (image.size() > 3 && image[0] == 0xFF) {
        // JPEG: FF Cn, length (2), precision (1), height (2), width (2).
        std::size_t frame = markerAt(image, 0xC0);
        // C0 marks a baseline frame and C2 a progressive one; with neither present the JPEG is
        // left as it is.
        if (frame == std::string::npos)
            frame = markerAt(image, 0xC2);
        if (frame != std::string::npos && frame + 9 < image.size()) {
            image[frame + 5] = std::uint8_t(height >> 8);
            image[frame + 6] = std::uint8_t(height);
            image[frame + 7] = std::uint8_t(width >> 8);
            image[frame + 8] = std::uint8_t(width);
        }
    } else if (image.size() > 13 && image[0] == 'G') {
        // GIF: the screen, then (past the global palette and any extensions) the first
        // frame's descriptor.
        auto put16 = [&](std::size_t at, std::uint16_t v) {
            image[at] = std::uint8_t(v);
            image[at + 1] = std::uint8_t(v >> 8);
        };
        put16(6, width);
        put16(8, height);
        // The low three bits n give a palette of 2^(n + 1) colours of 3 bytes each: n = 0 gives 3
        // << 1 = 6 bytes, so the search starts at 19.
        std::size_t at = 13 + ((image[10] & 0x80) ? 3u << ((image[10] & 7) + 1) : 0u);
        // An extension is 0x21, a label, then sub-blocks of a length byte and that many bytes, up
        // to a length of 0, which the last ++at steps over.
        while (at + 2 < image.size() && image[at] == 0x21) {
            at += 2;
            while (at < image.size() && image[at] != 0)
                at += 1 + image[at];
            ++at;
        }
        if (at + 9 < image.size() && image[at] == 0x2C) {
            put16(at + 5, width);
            put16(at + 7, height);
        }
    }
    return image;
}

Bytes pictureJPEG(std::uint32_t width, std::uint32_t height, JPEGLayout layout)
{
    return writeJPEG(width, height, layout, nullptr);
}

// The default layout has three components, so copying 3 of every 4 bytes drops the alpha. `rgba`
// must hold width * height * 4 bytes.
Bytes jpegOfPixels(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba, int quality)
{
    return writeJPEG(width, height, {}, nullptr, [&](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < width; ++x)
            std::memcpy(row + x * 3, &rgba[(std::size_t(y) * width + x) * 4], 3);
    }, quality);
}

// The script alone makes the file progressive; layout.progressive stays false. With `scans` = 70
// it holds the DC scan, 63 AC scans and 6 lowest-bit scans. Above 127 it stops growing, and below
// 2 only the DC scan remains.
Bytes manyScanJPEG(std::uint32_t width, std::uint32_t height, int scans, bool busy)
{
    JPEGScript script;
    script.scans.push_back({ 1, { 0 }, 0, 0, 0, 0 });
    // Every AC coefficient but its lowest bit, one coefficient a scan, then the lowest bits.
    for (int k = 1; k <= 63 && int(script.scans.size()) < scans; ++k)
        script.scans.push_back({ 1, { 0 }, k, k, 0, 1 });
    // These scans refine coefficients already sent, so they must follow the first loop. They are
    // added only once it has covered all 63.
    for (int k = 1; k <= 63 && int(script.scans.size()) < scans; ++k)
        script.scans.push_back({ 1, { 0 }, k, k, 1, 0 });
    JPEGLayout layout;
    layout.busy = busy;
    layout.components = 1;
    return writeJPEG(width, height, layout, &script);
}

Bytes fuzzedArithmeticJPEG()
{
    return fromBase64(kFuzzedArithmeticJPEG);
}

// Builds the six kinds once and repeats them in order: a `count` of 8 gives all six, then the
// first two again, each entry a copy of its own.
std::vector<Bytes> damagedScreenSizedImages(std::size_t count)
{
    Bytes screenPNG = blankPNG(kScreenWidth, kScreenHeight);
    Bytes canvasGIF = gifScreen(std::uint16_t(kScreenWidth), std::uint16_t(kScreenHeight));
    appendOnePixelFrame(canvasGIF, 1, 1);
    Bytes frameGIF = gifScreen(std::uint16_t(kScreenWidth), std::uint16_t(kScreenHeight));
    appendOnePixelFrame(frameGIF, std::uint16_t(kScreenWidth), std::uint16_t(kScreenHeight));

    const Bytes kinds[] = {
        // Two rows of transparent pixels stating 6103: the data runs out.
        withStatedSize(writeBlankPNG(kScreenWidth, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, 8192),
            std::uint16_t(kScreenWidth), std::uint16_t(kScreenHeight)),
        // The densest PNG of that size, cut after its first kilobyte.
        Bytes(screenPNG.begin(), screenPNG.begin() + 1024),
        canvasGIF,
        frameGIF,
        fuzzedArithmeticJPEG(),
        // A real 17 x 11 picture whose frame states the screen's size.
        withStatedSize(pictureJPEG(17, 11), std::uint16_t(kScreenWidth), std::uint16_t(kScreenHeight)),
    };
    std::vector<Bytes> images;
    for (std::size_t i = 0; i < count; ++i)
        images.push_back(kinds[i % std::size(kinds)]);
    return images;
}

// An image without pixel bytes counts as a failure, so a non-null result has a non-empty rgba().
foundation::Ref<uikit::UIImage> decodedImage(const Bytes& data)
{
    auto image = uikit::UIImage::imageWithData(data);
    return image && !image->rgba().empty() ? image : nullptr;
}

// Writing 5 to clear_refs makes Linux set the peak back to the current resident size. The stream
// is flushed before it is tested because a refused write shows only then; a failed open also gives
// false.
bool resetPeakMemory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// The kernel gives the figure in kB after the label: "VmHWM:  2048 kB" gives 2048 * 1024 =
// 2097152. std::stoull skips the leading blanks and stops at the unit. Without such a line the
// result is 0.
std::size_t peakMemory()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::size_t(std::stoull(line.substr(6))) * 1024;
    return 0;
}

// `rows` must hold `height` rows, each with the full number of bytes for `width` pixels, since
// libpng reads that much through bare pointers. A libpng error gives empty bytes, as in
// writeBlankPNG().
Bytes writePNG(const PNGLayout& layout, std::uint32_t width, std::uint32_t height,
    std::vector<std::vector<std::uint8_t>> rows)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, appendPNGBytes, nullptr);
    png_set_IHDR(png, info, width, height, layout.bitDepth, layout.colorType,
        layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    for (const auto& color : layout.palette)
        palette.push_back({ color.red, color.green, color.blue });
    if (!palette.empty())
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    // Alpha values for the palette entries, in palette order; the null last argument means that no
    // single transparent colour is given.
    std::vector<png_byte> transparency(layout.transparency.begin(), layout.transparency.end());
    if (!transparency.empty())
        png_set_tRNS(png, info, transparency.data(), int(transparency.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    for (auto& row : rows)
        pointers.push_back(row.data());
    // Makes the Adam7 passes itself when interlacing is on, so the rows are whole picture rows in
    // both layouts.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace vellora::test
