#pragma once

// UIImage: an image of PNG (libpng), JPEG (libjpeg) or GIF (giflib, the first frame) data,
// or of pixels. Like the phone's, an image made from data knows the size its header
// states and decodes its pixels, 8-bit RGBA (not premultiplied), rows top to bottom, only
// when they are first asked for. No byte sequence crashes a decoder, and what decoding
// costs follows the bytes, not what they claim:
// - an image larger than the limits of UIImageLimits.h, or stating more pixels than its
//   format can pack into its bytes, is refused from its header: imageWithData: gives none;
// - pixel memory is taken row by row as the data decodes, so damaged data that ends early
//   never holds the image it stated, and gives no pixels at all;
// - a progressive JPEG has at most 100 scans (each passes over the whole image).

#include "platform/foundation/NSObject.h"
#include "platform/foundation/PlistValue.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace uikit {

using foundation::Class;
using foundation::Ref;

class UIImage : public foundation::NSObject {
public:
    static Class* staticClass();

    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    // imageWithData: null when the bytes begin no PNG, JPEG or GIF image, or its header
    // describes one beyond the limits above. The image keeps its own copy of the data.
    static Ref<UIImage> imageWithData(std::span<const std::uint8_t> data);
    // imageWithContentsOfFile: null when the file cannot be read or is no image.
    static Ref<UIImage> imageWithContentsOfFile(const std::filesystem::path& path);
    // An image of `size` made from `rgba` (4 bytes a pixel, row after row); null when the
    // size is out of limits or the pixel count does not match.
    static Ref<UIImage> imageWithRGBA(Size size, std::vector<std::uint8_t> rgba);

    // In pixels (the images here have scale 1): for an image of data, what its header states.
    Size size() const { return m_size; }
    // The pixels, decoded from the data on the first call (from any thread); empty when the
    // data past the header is damaged. The data is let go once decoded.
    const std::vector<std::uint8_t>& rgba() const;

    // Image data not yet decoded.
    struct Encoded {
        foundation::Bytes data;
    };
    UIImage(Size size, std::vector<std::uint8_t> rgba);
    UIImage(Size statedSize, Encoded encoded);

private:
    Size m_size;
    mutable std::once_flag m_decodeOnce;
    mutable std::vector<std::uint8_t> m_rgba;
    mutable foundation::Bytes m_data;
};

// UIImagePNGRepresentation: the PNG encoding of `image`; none for a null image or when
// encoding fails.
std::optional<foundation::Bytes> UIImagePNGRepresentation(const Ref<UIImage>& image);

} // namespace uikit
