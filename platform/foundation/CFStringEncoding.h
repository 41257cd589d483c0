#pragma once

// Character-set conversion by IANA name through ICU: CFStringConvertIANACharSetNameToEncoding,
// CFStringConvertEncodingToNSStringEncoding and NSString's initWithData:encoding:.
// Encodings are process-wide numbers handed out for the character sets ICU knows.

#include "platform/foundation/NSString.h"

#include <cstdint>
#include <optional>
#include <span>

namespace foundation {

using CFStringEncoding = std::uint32_t;
using NSStringEncoding = std::uint64_t;

inline constexpr CFStringEncoding kCFStringEncodingInvalidId = 0xffffffffu;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100u;
inline constexpr NSStringEncoding NSUTF8StringEncoding = 4;

// The encoding of the character set named `name` (IANA or MIME names, case and
// punctuation ignored as ICU's alias table does); kCFStringEncodingInvalidId when the
// name is unknown or empty.
CFStringEncoding CFStringConvertIANACharSetNameToEncoding(const NSString& name);

// The NSString encoding of `encoding`; 0 for kCFStringEncodingInvalidId or an encoding
// never handed out.
NSStringEncoding CFStringConvertEncodingToNSStringEncoding(CFStringEncoding encoding);

// initWithData:encoding: the text of `bytes` in `encoding`; none when the encoding is 0
// or unknown, or when any byte sequence does not decode (nothing is replaced).
std::optional<NSString> stringWithDataEncoding(
    std::span<const std::uint8_t> bytes, NSStringEncoding encoding);

} // namespace foundation
