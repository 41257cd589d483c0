#pragma once

// Text placed into HTML that the service writes (a mail body, a note's content) comes from
// any web page or app: its markup characters are escaped so it reads as written and can
// inject nothing. `&`, `<`, `>` and `"` become character references; the result is fit for
// text and for quoted attribute values.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellora::composer {

// The length of `text` once escaped, in code units.
std::size_t escapedHTMLLength(std::u16string_view text);
// Appends `text`, escaped, to `out`.
void appendEscapedHTML(std::u16string& out, std::u16string_view text);

} // namespace vellora::composer
