#pragma once

// The plain text of a web view's page, read with libxml2's HTML parser. It lives in a
// shared object of its own (libplatform-pagetext.so, beside the platform library) that
// alone links libxml2, so a process maps libxml2 and the compression libraries behind it
// only when it first shows a page; UIWebView loads it then and calls its entry points.
// Its calls into the platform (charsets, strings) go to the platform library of the
// process that loaded it.

#include "platform/foundation/NSString.h"

#include <cstdint>
#include <optional>
#include <span>

namespace uikit {

// The entry points' names and types, as UIWebView finds them in the loaded object.
// The text of a page whose bytes are in the charset `textEncodingName` (none: as the page
// itself tells).
inline constexpr const char* kPageTextEntryPoint = "uikitPlainTextOfPage";
using PageTextFunction = void(std::span<const std::uint8_t> html,
    const std::optional<foundation::NSString>& textEncodingName, foundation::NSString& text);
// The text of a document of UTF-8 bytes.
inline constexpr const char* kHTMLTextEntryPoint = "uikitPlainTextOfHTML";
using HTMLTextFunction = void(std::span<const std::uint8_t> html, foundation::NSString& text);

} // namespace uikit
