#include "composer/HTMLEscape.h"

namespace vellora::composer {

foundation::NSString escapeHTML(const foundation::NSString& text)
{
    std::u16string escaped;
    escaped.reserve(text.length());
    for (char16_t c : text.units()) {
        switch (c) {
        case u'&':
            escaped += u"&amp;";
            break;
        case u'<':
            escaped += u"&lt;";
            break;
        case u'>':
            escaped += u"&gt;";
            break;
        case u'"':
            escaped += u"&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace vellora::composer
