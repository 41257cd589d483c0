#pragma once

// One file attached to a mail or a message: its bytes, its type as the composer names
// it (a media type for mail, a type identifier for messages) and its file name.

#include "platform/foundation/PlistValue.h"

namespace messageui {

using foundation::Bytes;
using foundation::NSString;

struct MFAttachment {
    Bytes data;
    NSString type;
    NSString fileName;
};

} // namespace messageui
