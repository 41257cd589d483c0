#pragma once

// UIImage: decoded pixels, 8-bit RGBA (not premultiplied), rows top to bottom. Decoding
// takes PNG (libpng), JPEG (libjpeg) and GIF (giflib, the first frame). No byte sequence
// crashes a decoder, and what decoding costs follows the bytes, not what they claim:
// - an image larger than kMaxImageSide pixels on a side or kMaxImagePixels in all, or
//   stating more pixels than its format can pack into its bytes, is refused from its
//   header, before any pixel memory is taken;
// - pixel memory is taken row by row as the data decodes, so damaged data that ends early
//   never holds the image it stated;
// - a progressive JPEG has at most 100 scans (each passes over the whole image).

#include "platform/foundation/NSObject.h"
#include "platform/foundation/PlistValue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace uikit {

using foundation::Class;
using foundation::Ref;

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

class UIImage : public foundation::NSObject {
public:
    static Class* staticClass();

    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    // imageWithData: null when the bytes are no PNG, JPEG or GIF image, are damaged, or
    // describe an image beyond the limits above.
    static Ref<UIImage> imageWithData(std::span<const std::uint8_t> data);
    // The same for images that share `pixelsLeft` between them: an image whose header
    // states more pixels than are left is refused from its header; one that passes its
    // header takes the pixels it states off `pixelsLeft`, whether the rest decodes or not.
    static Ref<UIImage> imageWithData(std::span<const std::uint8_t> data, std::uint64_t& pixelsLeft);
    // imageWithContentsOfFile: null when the file cannot be read or is no image.
    static Ref<UIImage> imageWithContentsOfFile(const std::filesystem::path& path);
    // An image of `size` made from `rgba` (4 bytes a pixel, row after row); null when the
    // size is out of limits or the pixel count does not match.
    static Ref<UIImage> imageWithRGBA(Size size, std::vector<std::uint8_t> rgba);

    // In pixels (the images here have scale 1).
    Size size() const { return m_size; }
    const std::vector<std::uint8_t>& rgba() const { return m_rgba; }

    UIImage(Size size, std::vector<std::uint8_t> rgba);

private:
    Size m_size;
    std::vector<std::uint8_t> m_rgba;
};

// UIImagePNGRepresentation: the PNG encoding of `image`; none for a null image or when
// encoding fails.
std::optional<foundation::Bytes> UIImagePNGRepresentation(const Ref<UIImage>& image);

} // namespace uikit
