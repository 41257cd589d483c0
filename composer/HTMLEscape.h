#pragma once

// Text placed into HTML that the service writes (a mail body, a note's content) comes from
// any web page or app: its markup characters are escaped so it reads as written and can
// inject nothing.

#include "platform/foundation/NSString.h"

namespace vellora::composer {

// `&`, `<`, `>` and `"` as character references; fit for text and for quoted attribute values.
foundation::NSString escapeHTML(const foundation::NSString& text);

} // namespace vellora::composer
