#include "platform/foundation/HTMLEntities.h"

#include "platform/foundation/internal/LazyLibrary.h"

#include <libxml/HTMLparser.h>
#include <optional>
#include <string>

namespace foundation {

namespace {

// Long enough for every name of the table and every numeric form of a scalar value.
constexpr std::size_t kMaxReferenceLength = 32;

bool isASCIIDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}
bool isASCIIHexDigit(char16_t c)
{
    return isASCIIDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
bool isASCIIAlphanumeric(char16_t c)
{
    return isASCIIDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

int hexValue(char16_t c)
{
    if (isASCIIDigit(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    // Relies on the caller having passed a hex digit; other input gives a meaningless number.
    return c - u'A' + 10;
}

bool isScalarValue(std::uint32_t c)
{
    return c != 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void appendCodePoint(std::u16string& out, std::uint32_t c)
{
    if (c < 0x10000) {
        out.push_back(char16_t(c));
        return;
    }
    // Characters beyond U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose high bits
    // 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
    c -= 0x10000;
    out.push_back(char16_t(0xD800 + (c >> 10)));
    out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
}

struct Reference {
    std::uint32_t codePoint;
    std::size_t length; // from "&" to ";" inclusive
};

// The numeric reference starting at `amp` ("&#"), if well formed.
std::optional<Reference> numericReference(const std::u16string& s, std::size_t amp)
{
    std::size_t i = amp + 2;
    bool hex = i < s.size() && (s[i] == u'x' || s[i] == u'X');
    if (hex)
        ++i;
    std::size_t digitsStart = i;
    std::uint32_t value = 0;
    while (
        i < s.size() && i - amp < kMaxReferenceLength && (hex ? isASCIIHexDigit(s[i]) : isASCIIDigit(s[i]))) {
        // The value stops growing once past 0x10FFFF, so it never exceeds 0x10FFFFFF; a long run
        // of digits cannot wrap round to a valid character.
        if (value <= 0x10FFFF)
            value = value * (hex ? 16 : 10) + std::uint32_t(hex ? hexValue(s[i]) : s[i] - u'0');
        ++i;
    }
    if (i == digitsStart || i >= s.size() || s[i] != u';' || !isScalarValue(value))
        return std::nullopt;
    // For "&#x41;" at 0, the digits start at 3 and ";" is at 5, so the value is 0x41 and the
    // length 6.
    return Reference { value, i - amp + 1 };
}

// libxml2 is opened on the first named reference: a process that decodes none, or only
// numeric ones, does not map it. Without it no name is known.
const htmlEntityDesc* entityNamed(const std::string& name)
{
    static const auto s_lookup = [] {
        static LazyLibrary s_library("libxml2.so.2");
        decltype(&::htmlEntityLookup) lookup = nullptr;
        s_library.resolve(lookup, "htmlEntityLookup");
        return lookup;
    }();
    return s_lookup ? s_lookup(reinterpret_cast<const xmlChar*>(name.c_str())) : nullptr;
}

// The named reference starting at `amp`, if libxml2's table knows it.
std::optional<Reference> namedReference(const std::u16string& s, std::size_t amp)
{
    std::size_t i = amp + 1;
    std::string name;
    while (i < s.size() && i - amp < kMaxReferenceLength && isASCIIAlphanumeric(s[i]))
        name.push_back(char(s[i++]));
    if (name.empty() || i >= s.size() || s[i] != u';')
        return std::nullopt;
    const htmlEntityDesc* entity = entityNamed(name);
    if (!entity || !isScalarValue(entity->value))
        return std::nullopt;
    return Reference { entity->value, i - amp + 1 };
}

} // namespace

NSString HTMLEntities::stringByDecodingCharacterReferences(const NSString& string)
{
    const std::u16string& s = string.units();
    if (s.find(u'&') == std::u16string::npos)
        return string;
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != u'&') {
            out.push_back(s[i++]);
            continue;
        }
        bool numeric = i + 1 < s.size() && s[i + 1] == u'#';
        auto reference = numeric ? numericReference(s, i) : namedReference(s, i);
        if (!reference) {
            // Only the "&" is copied, so a reference right behind it is still found: "&&amp;"
            // becomes "&&".
            out.push_back(s[i++]);
            continue;
        }
        appendCodePoint(out, reference->codePoint);
        // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
        i += reference->length;
    }
    return NSString(std::move(out));
}

} // namespace foundation
