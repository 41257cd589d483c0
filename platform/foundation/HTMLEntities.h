#pragma once

// Decoding the character references of HTML text: "&#NN;" (decimal), "&#xHH;" (hex, "x"
// or "X") and the named references of HTML ("&amp;", "&eacute;" ...) through libxml2's
// HTML entity table.

#include "platform/foundation/NSString.h"

namespace foundation {

class HTMLEntities {
public:
    // `string` with every well-formed reference replaced by its character. A reference
    // needs its closing ";"; one that is unknown, malformed, or names no Unicode scalar
    // value (0, a surrogate, beyond U+10FFFF) stays exactly as written.
    static NSString stringByDecodingCharacterReferences(const NSString& string);
};

} // namespace foundation
