#pragma once

// CFStringConvertIANACharSetNameToEncoding and friends live in Charset.h; this name is
// kept for the code that includes it.

#include "platform/foundation/Charset.h"
