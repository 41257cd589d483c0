#include "tests/support/LinkScanReference.h"

#include "platform/foundation/HTMLEntities.h"
#include "platform/foundation/NSCharacterSet.h"

#include <set>

namespace vellora::testing {

namespace {

using foundation::NSRange;
using foundation::NSString;

bool isSpace(char16_t unit)
{
    return foundation::isWhitespaceOrNewline(unit);
}

bool isKept(char16_t unit)
{
    return unit > 0x20 && unit < 0x7F && std::u16string_view(u"\"%<>\\^`{|}").find(unit) == std::u16string_view::npos;
}

bool isHexDigit(char16_t unit)
{
    return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') || (unit >= u'a' && unit <= u'f');
}

bool isEscapeAt(std::u16string_view s, std::size_t at)
{
    return s[at] == u'%' && at + 2 < s.size() && isHexDigit(s[at + 1]) && isHexDigit(s[at + 2]);
}

void appendByte(std::u16string& out, unsigned byte)
{
    static const char16_t* hex = u"0123456789ABCDEF";
    out += u'%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

} // namespace

std::vector<std::u16string> referenceRawValues(const NSString& html, bool isImage)
{
    const NSString tag = isImage ? u"<img" : u"<a";
    const NSString attribute = isImage ? u"src" : u"href";
    const auto quotes = foundation::NSCharacterSet::characterSetWithCharactersInString(u"\"'");
    const std::u16string& text = html.units();
    auto skipSpace = [&](std::size_t at) {
        while (at < text.size() && isSpace(text[at]))
            ++at;
        return at;
    };
    auto orEnd = [&](NSRange found) { return found.location == foundation::NSNotFound ? text.size() : found.location; };
    auto next = [&](const NSString& string, std::size_t from) {
        from = skipSpace(from);
        return orEnd(html.rangeOfString(string, foundation::NSCaseInsensitiveSearch, { from, text.size() - from }));
    };
    auto nextQuote = [&](std::size_t from) {
        return orEnd(html.rangeOfCharacterFromSet(quotes, 0, { from, text.size() - from }));
    };

    std::vector<std::u16string> values;
    std::size_t at = 0;
    if (skipSpace(at) == text.size())
        return values;
    do {
        at = next(tag, at);
        at = next(attribute, at);
        at = nextQuote(skipSpace(at));
        if (at < text.size())
            ++at;
        at = skipSpace(at);
        const std::size_t end = nextQuote(at);
        if (end > at)
            values.push_back(text.substr(at, end - at));
        at = end;
    } while (skipSpace(at) < text.size());
    return values;
}

std::optional<std::u16string> referenceEscaped(std::u16string_view raw)
{
    std::size_t first = 0;
    while (first < raw.size()) {
        if (isKept(raw[first]) && raw[first] != u'&')
            ++first;
        else if (isEscapeAt(raw, first))
            first += 3;
        else
            break;
    }
    std::u16string value(raw);
    if (first < raw.size())
        value = foundation::HTMLEntities::stringByDecodingCharacterReferences(NSString(raw)).units();

    std::u16string out;
    for (std::size_t at = 0; at < value.size();) {
        if (isKept(value[at])) {
            out += value[at++];
            continue;
        }
        if (isEscapeAt(value, at)) {
            out.append(value, at, 3);
            at += 3;
            continue;
        }
        char32_t c = value[at++];
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c >= 0xDC00 || at == value.size() || value[at] < 0xDC00 || value[at] > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (value[at++] - 0xDC00);
        }
        if (c < 0x80) {
            appendByte(out, unsigned(c));
        } else if (c < 0x800) {
            appendByte(out, 0xC0 | (c >> 6));
            appendByte(out, 0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            appendByte(out, 0xE0 | (c >> 12));
            appendByte(out, 0x80 | ((c >> 6) & 0x3F));
            appendByte(out, 0x80 | (c & 0x3F));
        } else {
            appendByte(out, 0xF0 | (c >> 18));
            appendByte(out, 0x80 | ((c >> 12) & 0x3F));
            appendByte(out, 0x80 | ((c >> 6) & 0x3F));
            appendByte(out, 0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<NSString> referenceScan(const NSString& html, bool isImage)
{
    std::vector<NSString> result;
    std::set<std::u16string> seen;
    for (const std::u16string& raw : referenceRawValues(html, isImage)) {
        std::optional<std::u16string> escaped = referenceEscaped(raw);
        if (!escaped || escaped->empty() || escaped->starts_with(u"x-apple-msg-load"))
            continue;
        if (seen.insert(*escaped).second)
            result.emplace_back(*escaped);
    }
    return result;
}

} // namespace vellora::testing
