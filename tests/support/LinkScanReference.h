#pragma once

// The plug-in's link scan written out step by step, the plain way: each pass searches with
// NSString's case-insensitive rangeOfString:options:range: and rangeOfCharacterFromSet:,
// each value is decoded and escaped a character at a time, duplicates found with a set.
// Tests and the fuzz target hold the scan's sweep and its escaping against it.

#include "platform/foundation/NSString.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::testing {

// The raw values of the links (isImage false) or of the images of `html`, pass by pass.
std::vector<std::u16string> referenceRawValues(const foundation::NSString& html, bool isImage);

// The escaped form of a raw value, or none when it has no UTF-8 form. When the first unit
// that is neither a kept ASCII character nor part of an escape the page made ("%" and two
// hexadecimal digits) is "&", the character references from there on are decoded first.
std::optional<std::u16string> referenceEscaped(std::u16string_view raw);

// What urlsFromHTMLString:isImage: gives for `html`.
std::vector<foundation::NSString> referenceScan(const foundation::NSString& html, bool isImage);

} // namespace vellora::testing
