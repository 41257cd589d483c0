/*
 * Replaces four markup characters with HTML references, either measuring the result or appending
 * it. Both functions take their replacements from the same switch, so the measured length equals
 * the units appended.
 */
#include "composer/HTMLEscape.h"

namespace vellora::composer {

namespace {

// The reference for a markup character; empty for any other unit.
std::u16string_view referenceFor(char16_t c)
{
    switch (c) {
    case u'&':
        return u"&amp;";
    case u'<':
        return u"&lt;";
    case u'>':
        return u"&gt;";
    case u'"':
        return u"&quot;";
    default:
        return {};
    }
}

} // namespace

std::size_t escapedHTMLLength(std::u16string_view text)
{
    std::size_t length = text.size();
    // A reference takes the place of one unit, hence the minus one: a&b gives 3 + 5 - 1 = 7.
    for (char16_t c : text)
        if (auto reference = referenceFor(c); !reference.empty())
            length += reference.size() - 1;
    return length;
}

void appendEscapedHTML(std::u16string& out, std::u16string_view text)
{
    // Runs without markup go in whole.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto reference = referenceFor(text[i]);
        if (reference.empty())
            continue;
        out.append(text.substr(runStart, i - runStart));
        out.append(reference);
        runStart = i + 1;
    }
    // Adds what follows the last markup character, or the whole text if there was none.
    out.append(text.substr(runStart));
}

} // namespace vellora::composer
