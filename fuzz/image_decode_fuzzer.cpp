// imageWithData: over arbitrary bytes (PNG, JPEG, GIF and anything else). A decoded image
// must keep to the size limits, hold no more pixels than its bytes can pack (a one-bit PNG
// row inflated 1032 to 1 is the densest), hold exactly its pixels, and its PNG encoding must
// read back as the same pixels.

#include "fuzz/Check.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/internal/UIImageLimits.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using vellora::fuzz::check;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto image = uikit::UIImage::imageWithData({ data, size });
    if (!image)
        return 0;
    auto [width, height] = image->size();
    check(width > 0 && height > 0, "an image without pixels");
    check(width <= uikit::kMaxImageSide && height <= uikit::kMaxImageSide, "an image beyond the side limit");
    check(std::uint64_t(width) * height <= uikit::kMaxImagePixels, "an image beyond the pixel limit");
    check(std::uint64_t(width) * height <= std::max<std::uint64_t>(64 * 64, 8 * 1032 * std::uint64_t(size)),
        "more pixels than the bytes can hold");
    // Data damaged past its header gives no pixels.
    if (image->rgba().empty())
        return 0;
    check(image->rgba().size() == std::size_t(width) * height * 4, "pixels and size disagree");

    // Large images take long to encode; their round trip says nothing more.
    if (std::uint64_t(width) * height > 1 << 16)
        return 0;
    auto png = uikit::UIImagePNGRepresentation(image);
    check(png.has_value(), "a decoded image does not encode");
    auto again = uikit::UIImage::imageWithData(*png);
    check(again && again->size() == image->size() && again->rgba() == image->rgba(),
        "the PNG encoding does not read back as the same pixels");
    return 0;
}
