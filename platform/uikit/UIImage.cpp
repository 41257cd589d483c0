#include "platform/uikit/UIImage.h"

#include "platform/foundation/internal/LazyLibrary.h"
#include "platform/uikit/internal/UIImageLimits.h"

// Each decoder below keeps its library state in an object owned by the caller, and does
// its setjmp in a function that creates no C++ objects after it: a longjmp from the
// library's error handler then skips no destructor and finds no local changed since the
// setjmp. The caller's object frees the library state on every path.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <new>
#include <png.h>

namespace uikit {

namespace {

using foundation::Bytes;
using Data = std::span<const std::uint8_t>;

constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t(256) << 20;
// Ancillary PNG chunks larger than this are refused instead of allocated.
constexpr png_alloc_size_t kMaxPNGChunkBytes = 8u << 20;

// How densely each format can pack pixels into its bytes. A header that states more pixels
// than its data could hold describes data that is not there: decoding it would cost time
// and memory for its stated size, not for its bytes, so it is refused from the header.
// deflate expands a byte to at most 1032 (two one-bit codes for a 258-byte match).
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// A JPEG block of 64 pixels takes at least one bit in the first scan that holds it.
constexpr std::uint64_t kMaxJPEGPixelsPerByte = 64 * 8;
// Arithmetic coding has no least cost per block, and once its data runs out it goes on
// decoding zeros unnoticed; its images are held to a tighter bound, far above what a photo
// needs (a few pixels a byte).
constexpr std::uint64_t kMaxArithmeticJPEGPixelsPerByte = 64;
// An LZW code gives at most 4096 pixels and takes 12 bits once its strings grow that long;
// the whole canvas counts, as the decoder fills it all.
constexpr std::uint64_t kMaxGIFPixelsPerByte = 4096 * 8 / 12;

// A progressive JPEG with more scans than this is refused: encoders write about ten, and
// each scan passes over the whole image.
constexpr int kMaxJPEGScans = 100;

// The image libraries are opened the first time an image is decoded or encoded: a process
// that shows no image neither maps them nor binds their symbols. Each decoder and the
// encoder asks whether its library was found before its first call into it; an image whose
// library cannot be opened does not decode.

struct PNGFunctions {
    decltype(&::png_create_info_struct) create_info_struct = nullptr;
    decltype(&::png_create_read_struct) create_read_struct = nullptr;
    decltype(&::png_create_write_struct) create_write_struct = nullptr;
    decltype(&::png_destroy_read_struct) destroy_read_struct = nullptr;
    decltype(&::png_destroy_write_struct) destroy_write_struct = nullptr;
    decltype(&::png_error) error = nullptr;
    decltype(&::png_get_bit_depth) get_bit_depth = nullptr;
    decltype(&::png_get_channels) get_channels = nullptr;
    decltype(&::png_get_color_type) get_color_type = nullptr;
    decltype(&::png_get_image_height) get_image_height = nullptr;
    decltype(&::png_get_image_width) get_image_width = nullptr;
    decltype(&::png_get_interlace_type) get_interlace_type = nullptr;
    decltype(&::png_get_io_ptr) get_io_ptr = nullptr;
    decltype(&::png_get_rowbytes) get_rowbytes = nullptr;
    decltype(&::png_get_valid) get_valid = nullptr;
    decltype(&::png_longjmp) longjmp = nullptr;
    decltype(&::png_read_info) read_info = nullptr;
    decltype(&::png_read_row) read_row = nullptr;
    decltype(&::png_read_update_info) read_update_info = nullptr;
    decltype(&::png_set_IHDR) set_IHDR = nullptr;
    decltype(&::png_set_add_alpha) set_add_alpha = nullptr;
    decltype(&::png_set_chunk_cache_max) set_chunk_cache_max = nullptr;
    decltype(&::png_set_chunk_malloc_max) set_chunk_malloc_max = nullptr;
    decltype(&::png_set_expand) set_expand = nullptr;
    decltype(&::png_set_gray_to_rgb) set_gray_to_rgb = nullptr;
    decltype(&::png_set_longjmp_fn) set_longjmp_fn = nullptr;
    decltype(&::png_set_read_fn) set_read_fn = nullptr;
    decltype(&::png_set_strip_16) set_strip_16 = nullptr;
    decltype(&::png_set_user_limits) set_user_limits = nullptr;
    decltype(&::png_set_write_fn) set_write_fn = nullptr;
    decltype(&::png_write_end) write_end = nullptr;
    decltype(&::png_write_image) write_image = nullptr;
    decltype(&::png_write_info) write_info = nullptr;
    bool loaded = false;
};

const PNGFunctions& libpng()
{
    static const PNGFunctions s_functions = [] {
        static foundation::LazyLibrary s_library("libpng16.so.16");
        PNGFunctions functions;
        bool loaded = true;
        loaded &= s_library.resolve(functions.create_info_struct, "png_create_info_struct");
        loaded &= s_library.resolve(functions.create_read_struct, "png_create_read_struct");
        loaded &= s_library.resolve(functions.create_write_struct, "png_create_write_struct");
        loaded &= s_library.resolve(functions.destroy_read_struct, "png_destroy_read_struct");
        loaded &= s_library.resolve(functions.destroy_write_struct, "png_destroy_write_struct");
        loaded &= s_library.resolve(functions.error, "png_error");
        loaded &= s_library.resolve(functions.get_bit_depth, "png_get_bit_depth");
        loaded &= s_library.resolve(functions.get_channels, "png_get_channels");
        loaded &= s_library.resolve(functions.get_color_type, "png_get_color_type");
        loaded &= s_library.resolve(functions.get_image_height, "png_get_image_height");
        loaded &= s_library.resolve(functions.get_image_width, "png_get_image_width");
        loaded &= s_library.resolve(functions.get_interlace_type, "png_get_interlace_type");
        loaded &= s_library.resolve(functions.get_io_ptr, "png_get_io_ptr");
        loaded &= s_library.resolve(functions.get_rowbytes, "png_get_rowbytes");
        loaded &= s_library.resolve(functions.get_valid, "png_get_valid");
        loaded &= s_library.resolve(functions.longjmp, "png_longjmp");
        loaded &= s_library.resolve(functions.read_info, "png_read_info");
        loaded &= s_library.resolve(functions.read_row, "png_read_row");
        loaded &= s_library.resolve(functions.read_update_info, "png_read_update_info");
        loaded &= s_library.resolve(functions.set_IHDR, "png_set_IHDR");
        loaded &= s_library.resolve(functions.set_add_alpha, "png_set_add_alpha");
        loaded &= s_library.resolve(functions.set_chunk_cache_max, "png_set_chunk_cache_max");
        loaded &= s_library.resolve(functions.set_chunk_malloc_max, "png_set_chunk_malloc_max");
        loaded &= s_library.resolve(functions.set_expand, "png_set_expand");
        loaded &= s_library.resolve(functions.set_gray_to_rgb, "png_set_gray_to_rgb");
        loaded &= s_library.resolve(functions.set_longjmp_fn, "png_set_longjmp_fn");
        loaded &= s_library.resolve(functions.set_read_fn, "png_set_read_fn");
        loaded &= s_library.resolve(functions.set_strip_16, "png_set_strip_16");
        loaded &= s_library.resolve(functions.set_user_limits, "png_set_user_limits");
        loaded &= s_library.resolve(functions.set_write_fn, "png_set_write_fn");
        loaded &= s_library.resolve(functions.write_end, "png_write_end");
        loaded &= s_library.resolve(functions.write_image, "png_write_image");
        loaded &= s_library.resolve(functions.write_info, "png_write_info");
        functions.loaded = loaded;
        return functions;
    }();
    return s_functions;
}

struct JPEGFunctions {
    decltype(&::jpeg_CreateDecompress) CreateDecompress = nullptr;
    decltype(&::jpeg_destroy_decompress) destroy_decompress = nullptr;
    decltype(&::jpeg_finish_decompress) finish_decompress = nullptr;
    decltype(&::jpeg_mem_src) mem_src = nullptr;
    decltype(&::jpeg_read_header) read_header = nullptr;
    decltype(&::jpeg_read_scanlines) read_scanlines = nullptr;
    decltype(&::jpeg_start_decompress) start_decompress = nullptr;
    decltype(&::jpeg_std_error) std_error = nullptr;
    bool loaded = false;
};

const JPEGFunctions& libjpeg()
{
    static const JPEGFunctions s_functions = [] {
        static foundation::LazyLibrary s_library("libjpeg.so.62");
        JPEGFunctions functions;
        bool loaded = true;
        loaded &= s_library.resolve(functions.CreateDecompress, "jpeg_CreateDecompress");
        loaded &= s_library.resolve(functions.destroy_decompress, "jpeg_destroy_decompress");
        loaded &= s_library.resolve(functions.finish_decompress, "jpeg_finish_decompress");
        loaded &= s_library.resolve(functions.mem_src, "jpeg_mem_src");
        loaded &= s_library.resolve(functions.read_header, "jpeg_read_header");
        loaded &= s_library.resolve(functions.read_scanlines, "jpeg_read_scanlines");
        loaded &= s_library.resolve(functions.start_decompress, "jpeg_start_decompress");
        loaded &= s_library.resolve(functions.std_error, "jpeg_std_error");
        functions.loaded = loaded;
        return functions;
    }();
    return s_functions;
}

struct GIFFunctions {
    decltype(&::DGifCloseFile) CloseFile = nullptr;
    decltype(&::DGifGetExtension) GetExtension = nullptr;
    decltype(&::DGifGetExtensionNext) GetExtensionNext = nullptr;
    decltype(&::DGifGetImageDesc) GetImageDesc = nullptr;
    decltype(&::DGifGetLine) GetLine = nullptr;
    decltype(&::DGifGetRecordType) GetRecordType = nullptr;
    decltype(&::DGifOpen) Open = nullptr;
    bool loaded = false;
};

const GIFFunctions& libgif()
{
    static const GIFFunctions s_functions = [] {
        static foundation::LazyLibrary s_library("libgif.so.7");
        GIFFunctions functions;
        bool loaded = true;
        loaded &= s_library.resolve(functions.CloseFile, "DGifCloseFile");
        loaded &= s_library.resolve(functions.GetExtension, "DGifGetExtension");
        loaded &= s_library.resolve(functions.GetExtensionNext, "DGifGetExtensionNext");
        loaded &= s_library.resolve(functions.GetImageDesc, "DGifGetImageDesc");
        loaded &= s_library.resolve(functions.GetLine, "DGifGetLine");
        loaded &= s_library.resolve(functions.GetRecordType, "DGifGetRecordType");
        loaded &= s_library.resolve(functions.Open, "DGifOpen");
        functions.loaded = loaded;
        return functions;
    }();
    return s_functions;
}

// The jump buffer that libpng's errors return to (what png_jmpbuf names in the header).
std::jmp_buf& pngJumpBuffer(png_structp png)
{
    return *libpng().set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
}

bool withinLimits(std::uint64_t width, std::uint64_t height)
{
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide
        && width * height <= kMaxImagePixels;
}

struct Decoded {
    UIImage::Size size;
    std::vector<std::uint8_t> rgba;
    std::size_t dataSize = 0;
    // Read no further than the header: the stated size, once it passes the limits.
    bool headerOnly = false;
};

// Whether decoding goes on with an image whose header states `width` x `height` and which
// needs at least `leastBytes` of data to be whole; an image of a few thousand pixels costs
// little whatever its bytes, and goes on.
bool admit(const Decoded& out, std::uint64_t width, std::uint64_t height, std::uint64_t leastBytes)
{
    constexpr std::uint64_t kSmallImagePixels = 64 * 64;
    return withinLimits(width, height) && (width * height <= kSmallImagePixels || out.dataSize >= leastBytes);
}

// Ends the header-only reading of an image that passed `admit`.
bool statedOnly(Decoded& out, std::uint32_t width, std::uint32_t height)
{
    out.size = { width, height };
    return out.headerOnly;
}

// Pixel memory is taken as rows arrive: the decoders reserve the room of the whole image
// (address space only) and write each row into a piece added at the end, so data that
// ends early has never touched the pages of the rows it does not hold.
std::uint8_t* addRow(std::vector<std::uint8_t>& pixels, std::size_t rowBytes)
{
    pixels.resize(pixels.size() + rowBytes);
    return pixels.data() + pixels.size() - rowBytes;
}

bool hasPrefix(Data data, const char* prefix, std::size_t length)
{
    return data.size() >= length && std::memcmp(data.data(), prefix, length) == 0;
}

// ---- PNG ----

struct PNGReader {
    Data data;
    std::size_t offset = 0;
    Decoded* out = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> passes;
    ~PNGReader()
    {
        if (png)
            libpng().destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

[[noreturn]] void pngError(png_structp png, png_const_charp)
{
    libpng().longjmp(png, 1);
    // A pointer to png_longjmp loses its declaration's noreturn; it never comes back.
    std::abort();
}
void pngWarning(png_structp, png_const_charp)
{
}

void pngReadBytes(png_structp png, png_bytep out, png_size_t length)
{
    auto* reader = static_cast<PNGReader*>(libpng().get_io_ptr(png));
    if (length > reader->data.size() - reader->offset)
        libpng().error(png, "truncated");
    std::memcpy(out, reader->data.data() + reader->offset, length);
    reader->offset += length;
}

// The least deflate data that inflates to the rows of the image: each row's filter byte and
// its pixels (an interlaced image's passes hold the same pixels in at least as many rows).
std::uint64_t leastPNGBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel)
{
    return (height + width * height * bitsPerPixel / 8) / kMaxDeflateRatio;
}

bool decodePNG(PNGReader& r)
{
    if (!libpng().loaded)
        return false;
    r.png = libpng().create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!r.png)
        return false;
    r.info = libpng().create_info_struct(r.png);
    if (!r.info)
        return false;
    if (setjmp(pngJumpBuffer(r.png)))
        return false;
    libpng().set_read_fn(r.png, &r, pngReadBytes);
    libpng().set_user_limits(r.png, kMaxImageSide, kMaxImageSide);
    libpng().set_chunk_malloc_max(r.png, kMaxPNGChunkBytes);
    libpng().set_chunk_cache_max(r.png, 128);
    libpng().read_info(r.png, r.info);

    png_uint_32 width = libpng().get_image_width(r.png, r.info);
    png_uint_32 height = libpng().get_image_height(r.png, r.info);
    std::uint64_t bitsPerPixel
        = std::uint64_t(libpng().get_bit_depth(r.png, r.info)) * libpng().get_channels(r.png, r.info);
    if (!admit(*r.out, width, height, leastPNGBytes(width, height, bitsPerPixel)))
        return false;
    if (statedOnly(*r.out, width, height))
        return true;

    int colorType = libpng().get_color_type(r.png, r.info);
    libpng().set_expand(r.png);
    libpng().set_strip_16(r.png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        libpng().set_gray_to_rgb(r.png);
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !libpng().get_valid(r.png, r.info, PNG_INFO_tRNS))
        libpng().set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
    libpng().read_update_info(r.png, r.info);
    if (libpng().get_rowbytes(r.png, r.info) != std::size_t(width) * 4)
        return false;

    r.out->size = { width, height };
    if (libpng().get_interlace_type(r.png, r.info) != PNG_INTERLACE_ADAM7) {
        r.out->rgba.reserve(std::size_t(width) * height * 4);
        for (png_uint_32 y = 0; y < height; ++y)
            libpng().read_row(r.png, addRow(r.out->rgba, std::size_t(width) * 4), nullptr);
        return true;
    }

    // The seven passes of an interlaced image each hold a sparse grid of the pixels; they
    // are read one after another into `passes`, then set in place once all have come, so
    // no pass needs the whole image in memory before its data is read.
    // libpng writes a whole image row's bytes for each row of a pass; the pass's own
    // pixels come first.
    r.passes.reserve(std::size_t(width) * height * 4);
    r.row.resize(std::size_t(width) * 4);
    for (int pass = 0; pass < 7; ++pass) {
        std::size_t columns = PNG_PASS_COLS(width, pass);
        std::size_t rows = PNG_PASS_ROWS(height, pass);
        if (columns == 0)
            continue;
        for (std::size_t row = 0; row < rows; ++row) {
            libpng().read_row(r.png, r.row.data(), nullptr);
            std::memcpy(addRow(r.passes, columns * 4), r.row.data(), columns * 4);
        }
    }
    r.out->rgba.resize(std::size_t(width) * height * 4);
    const std::uint8_t* pixel = r.passes.data();
    for (int pass = 0; pass < 7; ++pass) {
        std::size_t columns = PNG_PASS_COLS(width, pass);
        std::size_t rows = PNG_PASS_ROWS(height, pass);
        if (columns == 0)
            continue;
        for (std::size_t row = 0; row < rows; ++row) {
            std::size_t y = PNG_ROW_FROM_PASS_ROW(row, pass);
            for (std::size_t column = 0; column < columns; ++column, pixel += 4) {
                std::size_t x = PNG_COL_FROM_PASS_COL(column, pass);
                std::memcpy(r.out->rgba.data() + (y * width + x) * 4, pixel, 4);
            }
        }
    }
    return true;
}

// ---- JPEG ----

struct JPEGErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // Until every row is read, coded data that ends while the decoder still needs it
    // means a damaged file (a file cut short, or a frame stating more rows than its data
    // holds): libjpeg would fill the rest with grey, so a few hundred bytes could stand
    // for 10^8 pixels and keep the decoder busy for seconds. A file that merely lacks its
    // end marker has all its data and still decodes.
    bool refuseMissingData = true;
};

struct JPEGReader {
    Data data;
    Decoded* out = nullptr;
    jpeg_decompress_struct info {};
    JPEGErrorManager error {};
    jpeg_progress_mgr progress {};
    bool created = false;
    std::vector<std::uint8_t> row;
    ~JPEGReader()
    {
        if (created)
            libjpeg().destroy_decompress(&info);
    }
};

[[noreturn]] void jpegErrorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JPEGErrorManager*>(info->err)->jump, 1);
}
void jpegOutputMessage(j_common_ptr)
{
}
void jpegEmitMessage(j_common_ptr info, int level)
{
    auto* error = reinterpret_cast<JPEGErrorManager*>(info->err);
    if (level < 0 && error->manager.msg_code == JWRN_HIT_MARKER && error->refuseMissingData)
        jpegErrorExit(info);
}

void jpegProgress(j_common_ptr info)
{
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJPEGScans)
        jpegErrorExit(info);
}

bool decodeJPEG(JPEGReader& r)
{
    if (!libjpeg().loaded)
        return false;
    r.info.err = libjpeg().std_error(&r.error.manager);
    r.error.manager.error_exit = jpegErrorExit;
    r.error.manager.output_message = jpegOutputMessage;
    r.error.manager.emit_message = jpegEmitMessage;
    if (setjmp(r.error.jump))
        return false;
    libjpeg().CreateDecompress(&r.info, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    r.created = true;
    r.progress.progress_monitor = jpegProgress;
    r.info.progress = &r.progress;
    libjpeg().mem_src(&r.info, r.data.data(), static_cast<unsigned long>(r.data.size()));
    if (libjpeg().read_header(&r.info, TRUE) != JPEG_HEADER_OK)
        return false;
    std::uint64_t pixels = std::uint64_t(r.info.image_width) * r.info.image_height;
    std::uint64_t density = r.info.arith_code ? kMaxArithmeticJPEGPixelsPerByte : kMaxJPEGPixelsPerByte;
    if (!admit(*r.out, r.info.image_width, r.info.image_height, pixels / density))
        return false;
    if (statedOnly(*r.out, r.info.image_width, r.info.image_height))
        return true;

    bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
    r.info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    libjpeg().start_decompress(&r.info);
    int components = r.info.output_components;
    if (components != (cmyk ? 4 : 3) || r.info.output_width != r.info.image_width
        || r.info.output_height != r.info.image_height)
        return false;

    std::uint32_t width = r.info.output_width;
    std::uint32_t height = r.info.output_height;
    r.out->size = { width, height };
    r.out->rgba.reserve(std::size_t(width) * height * 4);
    r.row.resize(std::size_t(width) * components);
    while (r.info.output_scanline < height) {
        std::uint8_t* rowPointer = r.row.data();
        if (libjpeg().read_scanlines(&r.info, &rowPointer, 1) != 1)
            return false;
        std::uint8_t* pixel = addRow(r.out->rgba, std::size_t(width) * 4);
        for (std::uint32_t x = 0; x < width; ++x, pixel += 4) {
            const std::uint8_t* in = r.row.data() + std::size_t(x) * components;
            if (cmyk) {
                // Adobe writes CMYK JPEGs inverted: each value is already 255 - ink.
                pixel[0] = std::uint8_t(in[0] * in[3] / 255);
                pixel[1] = std::uint8_t(in[1] * in[3] / 255);
                pixel[2] = std::uint8_t(in[2] * in[3] / 255);
            } else {
                pixel[0] = in[0];
                pixel[1] = in[1];
                pixel[2] = in[2];
            }
            pixel[3] = 0xFF;
        }
    }
    r.error.refuseMissingData = false;
    libjpeg().finish_decompress(&r.info);
    return true;
}

// ---- GIF (first frame) ----

struct GIFReader {
    Data data;
    std::size_t offset = 0;
    Decoded* out = nullptr;
    GifFileType* gif = nullptr;
    std::vector<GifPixelType> lines;
    ~GIFReader()
    {
        int error = 0;
        if (gif)
            libgif().CloseFile(gif, &error);
    }
};

int gifReadBytes(GifFileType* gif, GifByteType* out, int length)
{
    auto* reader = static_cast<GIFReader*>(gif->UserData);
    std::size_t count
        = std::min<std::size_t>(std::size_t(std::max(length, 0)), reader->data.size() - reader->offset);
    std::memcpy(out, reader->data.data() + reader->offset, count);
    reader->offset += count;
    return int(count);
}

bool decodeGIF(GIFReader& r)
{
    if (!libgif().loaded)
        return false;
    int error = 0;
    r.gif = libgif().Open(&r, gifReadBytes, &error);
    if (!r.gif)
        return false;
    int transparentIndex = -1;
    for (;;) {
        GifRecordType type;
        if (libgif().GetRecordType(r.gif, &type) == GIF_ERROR)
            return false;
        if (type == TERMINATE_RECORD_TYPE)
            return false;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* extension = nullptr;
            if (libgif().GetExtension(r.gif, &code, &extension) == GIF_ERROR)
                return false;
            if (code == GRAPHICS_EXT_FUNC_CODE && extension && extension[0] >= 4 && (extension[1] & 1))
                transparentIndex = extension[4];
            while (extension) {
                if (libgif().GetExtensionNext(r.gif, &extension) == GIF_ERROR)
                    return false;
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;

        if (libgif().GetImageDesc(r.gif) == GIF_ERROR)
            return false;
        const GifImageDesc& frame = r.gif->Image;
        if (frame.Left < 0 || frame.Top < 0
            || !withinLimits(std::uint32_t(frame.Width), std::uint32_t(frame.Height)))
            return false;
        const ColorMapObject* colors = frame.ColorMap ? frame.ColorMap : r.gif->SColorMap;
        if (!colors || !colors->Colors)
            return false;
        // The canvas is the logical screen; a GIF that leaves it empty gets the frame's size.
        std::uint32_t width = r.gif->SWidth > 0 ? std::uint32_t(r.gif->SWidth) : std::uint32_t(frame.Width);
        std::uint32_t height
            = r.gif->SHeight > 0 ? std::uint32_t(r.gif->SHeight) : std::uint32_t(frame.Height);
        std::size_t frameWidth = std::size_t(frame.Width);
        std::uint64_t painted
            = std::max(std::uint64_t(width) * height, std::uint64_t(frameWidth) * frame.Height);
        if (!admit(*r.out, width, height, painted / kMaxGIFPixelsPerByte))
            return false;
        if (statedOnly(*r.out, width, height))
            return true;

        // The frame's lines are read, in the order the file holds them, before the canvas
        // takes its memory.
        r.lines.reserve(frameWidth * std::size_t(frame.Height));
        for (int line = 0; line < frame.Height; ++line) {
            if (libgif().GetLine(r.gif, addRow(r.lines, frameWidth), frame.Width) == GIF_ERROR)
                return false;
        }

        r.out->size = { width, height };
        r.out->rgba.assign(std::size_t(width) * height * 4, 0);
        const GifPixelType* line = r.lines.data();
        // Interlaced frames store rows in four passes.
        static constexpr int passStart[] = { 0, 4, 2, 1 };
        static constexpr int passStep[] = { 8, 8, 4, 2 };
        int passes = frame.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            int start = frame.Interlace ? passStart[pass] : 0;
            int step = frame.Interlace ? passStep[pass] : 1;
            for (int y = start; y < frame.Height; y += step, line += frameWidth) {
                std::uint32_t canvasY = std::uint32_t(frame.Top + y);
                if (canvasY >= height)
                    continue;
                for (std::size_t x = 0; x < frameWidth; ++x) {
                    std::uint32_t canvasX = std::uint32_t(frame.Left) + std::uint32_t(x);
                    int index = line[x];
                    if (canvasX >= width || index == transparentIndex || index >= colors->ColorCount)
                        continue;
                    std::uint8_t* pixel = r.out->rgba.data() + (std::size_t(canvasY) * width + canvasX) * 4;
                    pixel[0] = colors->Colors[index].Red;
                    pixel[1] = colors->Colors[index].Green;
                    pixel[2] = colors->Colors[index].Blue;
                    pixel[3] = 0xFF;
                }
            }
        }
        return true;
    }
}

// ---- PNG encoding ----

struct PNGWriter {
    const UIImage* image = nullptr;
    Bytes out;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;
    ~PNGWriter()
    {
        if (png)
            libpng().destroy_write_struct(&png, info ? &info : nullptr);
    }
};

void pngWriteBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* writer = static_cast<PNGWriter*>(libpng().get_io_ptr(png));
    bool stored = true;
    try {
        writer->out.insert(writer->out.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    // No exception may cross libpng's frames: report the failure the library's way.
    if (!stored)
        libpng().error(png, "out of memory");
}

void pngFlush(png_structp)
{
}

bool encodePNG(PNGWriter& w)
{
    UIImage::Size size = w.image->size();
    if (!withinLimits(size.width, size.height)
        || w.image->rgba().size() != std::size_t(size.width) * size.height * 4)
        return false;
    if (!libpng().loaded)
        return false;
    w.png = libpng().create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!w.png)
        return false;
    w.info = libpng().create_info_struct(w.png);
    if (!w.info)
        return false;
    if (setjmp(pngJumpBuffer(w.png)))
        return false;
    libpng().set_write_fn(w.png, &w, pngWriteBytes, pngFlush);
    libpng().set_IHDR(w.png, w.info, size.width, size.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    libpng().write_info(w.png, w.info);
    w.rows.resize(size.height);
    for (std::uint32_t y = 0; y < size.height; ++y)
        w.rows[y] = const_cast<png_bytep>(w.image->rgba().data() + std::size_t(y) * size.width * 4);
    libpng().write_image(w.png, w.rows.data());
    libpng().write_end(w.png, nullptr);
    return true;
}

std::optional<Decoded> decode(Data data, bool headerOnly)
{
    Decoded decoded;
    decoded.dataSize = data.size();
    decoded.headerOnly = headerOnly;
    bool ok = false;
    if (hasPrefix(data, "\x89PNG\r\n\x1a\n", 8)) {
        PNGReader reader;
        reader.data = data;
        reader.out = &decoded;
        ok = decodePNG(reader);
    } else if (hasPrefix(data, "\xFF\xD8\xFF", 3)) {
        JPEGReader reader;
        reader.data = data;
        reader.out = &decoded;
        ok = decodeJPEG(reader);
    } else if (hasPrefix(data, "GIF87a", 6) || hasPrefix(data, "GIF89a", 6)) {
        GIFReader reader;
        reader.data = data;
        reader.out = &decoded;
        ok = decodeGIF(reader);
    }
    if (!ok)
        return std::nullopt;
    return decoded;
}

} // namespace

Class* UIImage::staticClass()
{
    static Class* cls = foundation::defineClass("UIImage", NSObject::staticClass());
    return cls;
}

UIImage::UIImage(Size size, std::vector<std::uint8_t> rgba)
    : m_size(size)
    , m_rgba(std::move(rgba))
{
    std::call_once(m_decodeOnce, [] {});
}

UIImage::UIImage(Size statedSize, Encoded encoded)
    : m_size(statedSize)
    , m_data(std::move(encoded.data))
{
}

Ref<UIImage> UIImage::imageWithData(std::span<const std::uint8_t> data)
{
    try {
        auto header = decode(data, true);
        if (!header)
            return nullptr;
        return objc::alloc<UIImage>(staticClass(), header->size, Encoded { Bytes(data.begin(), data.end()) });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const std::vector<std::uint8_t>& UIImage::rgba() const
{
    std::call_once(m_decodeOnce, [this] {
        try {
            auto decoded = decode(m_data, false);
            if (decoded && decoded->size == m_size)
                m_rgba = std::move(decoded->rgba);
        } catch (const std::bad_alloc&) {
            m_rgba.clear();
        }
        m_data = {};
    });
    return m_rgba;
}

Ref<UIImage> UIImage::imageWithContentsOfFile(const std::filesystem::path& path)
{
    std::error_code error;
    auto fileSize = std::filesystem::file_size(path, error);
    if (error || fileSize > kMaxImageFileBytes)
        return nullptr;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nullptr;
    Bytes bytes(static_cast<std::size_t>(fileSize));
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
        return nullptr;
    return imageWithData(bytes);
}

Ref<UIImage> UIImage::imageWithRGBA(Size size, std::vector<std::uint8_t> rgba)
{
    if (!withinLimits(size.width, size.height) || rgba.size() != std::size_t(size.width) * size.height * 4)
        return nullptr;
    return objc::alloc<UIImage>(staticClass(), size, std::move(rgba));
}

std::optional<foundation::Bytes> UIImagePNGRepresentation(const Ref<UIImage>& image)
{
    if (!image)
        return std::nullopt;
    try {
        PNGWriter writer;
        writer.image = image.get();
        if (!encodePNG(writer))
            return std::nullopt;
        return std::move(writer.out);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace uikit
