#pragma once

// A share request as the service reads it, key by key, from the userInfo dictionary that
// the messaging center delivers. The request comes from any app of the user, so every
// value is checked for its type: a value of the wrong type under a key counts as absent,
// and a list element of the wrong type is skipped. A key that is present with an empty
// list still counts as present.

#include "platform/foundation/PlistValue.h"

#include <optional>
#include <vector>

namespace vellora::composer {

using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::SharedBytes;

struct ShareRequest {
    std::optional<NSString> service;
    std::optional<NSString> text;
    std::optional<std::vector<NSString>> urls;
    std::optional<std::vector<SharedBytes>> images;
    std::optional<std::vector<NSString>> imageUrls;
    std::optional<std::vector<SharedBytes>> webImages;

    // Reads the request out of `userInfo`; anything that is no dictionary reads as an
    // empty request.
    static ShareRequest fromUserInfo(const PlistValue& userInfo);
};

} // namespace vellora::composer
