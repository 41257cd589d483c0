// The light link scan of the category VelloraAction: a forward scan for a tag string, an
// attribute string and the next quoted text, then one address-safe form for each value.
//
// Pages run to megabytes and the scan runs on the app's main thread, so the searches look
// at eight code units at a time (SSE2) and the duplicate test is a hash look-up.

#include "platform/foundation/HTMLEntities.h"
#include "platform/uikit/UIResponder.h"
#include "plugin/VelloraAction.h"
#include "shared/Names.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellora::plugin {

namespace {

using Units = std::u16string_view;

// ---- Case-insensitive search -------------------------------------------------------------

// Letter case folded as the platform's case-insensitive search folds it (ICU simple case
// folding), with the ASCII range answered inline.
inline char16_t foldCase(char16_t unit)
{
    if (unit < 0x80)
        return unit >= u'A' && unit <= u'Z' ? char16_t(unit | 0x20) : unit;
    return char16_t(u_foldCase(unit, U_FOLD_CASE_DEFAULT));
}

// The code units that fold to one ASCII character: its two cases and the few others ICU
// folds onto it (U+017F onto "s"). Padded with repeats to a fixed four.
using Candidates = std::array<char16_t, 4>;

Candidates candidatesFoldingTo(char16_t folded)
{
    Candidates candidates;
    candidates.fill(folded);
    std::size_t count = 0;
    USet* set = uset_open(folded, folded);
    uset_closeOver(set, USET_CASE_INSENSITIVE);
    for (int32_t item = 0; item < uset_getItemCount(set); ++item) {
        UChar32 first = 0, last = 0;
        UErrorCode status = U_ZERO_ERROR;
        if (uset_getItem(set, item, &first, &last, nullptr, 0, &status) != 0)
            continue; // a string of the closure, not a single code point
        for (UChar32 c = first; c <= last && c <= 0xFFFF; ++c)
            if (foldCase(char16_t(c)) == folded && count < candidates.size())
                candidates[count++] = char16_t(c);
    }
    uset_close(set);
    return candidates;
}

// A search string given in lower-case ASCII, with the units its first two characters may
// appear as.
struct Needle {
    Units text;
    Candidates first;
    Candidates second;

    explicit Needle(Units lowerCase)
        : text(lowerCase)
        , first(candidatesFoldingTo(lowerCase[0]))
        , second(candidatesFoldingTo(lowerCase[1]))
    {
    }
};

inline bool isCandidate(char16_t unit, const Candidates& c)
{
    return unit == c[0] || unit == c[1] || unit == c[2] || unit == c[3];
}

#if defined(__SSE2__)
inline int matchMask(__m128i v, const Candidates& c)
{
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(short(c[0]))),
                                 _mm_cmpeq_epi16(v, _mm_set1_epi16(short(c[1])))),
        _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(short(c[2]))),
            _mm_cmpeq_epi16(v, _mm_set1_epi16(short(c[3])))));
    return _mm_movemask_epi8(m);
}
#endif

// The first position at or after `from` where a unit of `c` stands, or the end.
std::size_t findAny(Units text, std::size_t from, const Candidates& c)
{
    const char16_t* p = text.data() + from;
    const char16_t* end = text.data() + text.size();
#if defined(__SSE2__)
    for (; end - p >= 8; p += 8) {
        if (int mask = matchMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), c))
            return std::size_t(p - text.data()) + (std::size_t(__builtin_ctz(unsigned(mask))) >> 1);
    }
#endif
    for (; p < end; ++p)
        if (isCandidate(*p, c))
            return std::size_t(p - text.data());
    return text.size();
}

// The first position at or after `from` where a unit of `first` is followed by a unit of
// `second`, or the end.
std::size_t findPair(Units text, std::size_t from, const Candidates& first, const Candidates& second)
{
    const char16_t* p = text.data() + from;
    const char16_t* end = text.data() + text.size();
#if defined(__SSE2__)
    for (; end - p >= 9; p += 8) {
        int mask = matchMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), first)
            & matchMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), second);
        if (mask)
            return std::size_t(p - text.data()) + (std::size_t(__builtin_ctz(unsigned(mask))) >> 1);
    }
#endif
    for (; end - p >= 2; ++p)
        if (isCandidate(p[0], first) && isCandidate(p[1], second))
            return std::size_t(p - text.data());
    return text.size();
}

// The next occurrence of `needle` at or after `from`, letter case ignored; nullopt if none.
std::optional<std::size_t> findIgnoringCase(Units text, std::size_t from, const Needle& needle)
{
    const std::size_t length = needle.text.size();
    while (true) {
        std::size_t at = findPair(text, from, needle.first, needle.second);
        if (text.size() - at < length)
            return std::nullopt;
        std::size_t i = 2;
        while (i < length && foldCase(text[at + i]) == needle.text[i])
            ++i;
        if (i == length)
            return at;
        from = at + 1;
    }
}

const Candidates kQuotes = { u'"', u'\'', u'"', u'\'' };

inline bool isQuote(char16_t unit)
{
    return unit == u'"' || unit == u'\'';
}

// ---- White space ---------------------------------------------------------------------------

inline bool isSpace(char16_t unit)
{
    if (unit < 0x80)
        return unit == u' ' || (unit >= 0x09 && unit <= 0x0D);
    return foundation::isWhitespaceOrNewline(unit);
}

std::size_t skipSpace(Units text, std::size_t at)
{
    while (at < text.size() && isSpace(text[at]))
        ++at;
    return at;
}

// Nothing but white space and newlines lies at or after `at`.
bool atEnd(Units text, std::size_t at)
{
    return skipSpace(text, at) == text.size();
}

// ---- Escaping ------------------------------------------------------------------------------

// The ASCII characters RFC 2396 allows in a URI, left as they are by the escaping.
constexpr std::array<bool, 128> kAllowedASCII = [] {
    std::array<bool, 128> allowed {};
    for (int c = 0x21; c < 0x7F; ++c)
        allowed[c] = true;
    for (char c : std::string_view("\"#%<>[\\]^`{|}"))
        allowed[std::size_t(c)] = false;
    return allowed;
}();

inline bool isAllowed(char16_t unit)
{
    return unit < 0x80 && kAllowedASCII[unit];
}

inline bool isHexDigit(char16_t unit)
{
    return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') || (unit >= u'a' && unit <= u'f');
}

// A "%" followed by two hexadecimal digits: an escape the page made itself.
inline bool isEscapeAt(Units text, std::size_t at)
{
    return text[at] == u'%' && at + 2 < text.size() && isHexDigit(text[at + 1]) && isHexDigit(text[at + 2]);
}

void appendPercentEscape(std::u16string& out, std::uint8_t byte)
{
    static constexpr char16_t hex[] = u"0123456789ABCDEF";
    out += u'%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

// Every character RFC 2396 does not allow in a URI as the percent-escapes of its UTF-8
// bytes, upper-case hexadecimal. None when the text holds a lone surrogate, which has no
// UTF-8 form.
std::optional<std::u16string> percentEscape(Units text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isAllowed(char16_t(c))) {
            out += char16_t(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            appendPercentEscape(out, std::uint8_t(c));
        } else if (c < 0x800) {
            appendPercentEscape(out, std::uint8_t(0xC0 | (c >> 6)));
            appendPercentEscape(out, std::uint8_t(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            appendPercentEscape(out, std::uint8_t(0xE0 | (c >> 12)));
            appendPercentEscape(out, std::uint8_t(0x80 | ((c >> 6) & 0x3F)));
            appendPercentEscape(out, std::uint8_t(0x80 | (c & 0x3F)));
        } else {
            appendPercentEscape(out, std::uint8_t(0xF0 | (c >> 18)));
            appendPercentEscape(out, std::uint8_t(0x80 | ((c >> 12) & 0x3F)));
            appendPercentEscape(out, std::uint8_t(0x80 | ((c >> 6) & 0x3F)));
            appendPercentEscape(out, std::uint8_t(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

struct Replacement {
    char16_t first;
    char16_t second;
    char16_t character;
};

// The escapes of reserved address characters that are turned back, in their order.
constexpr std::array<Replacement, 28> kReservedEscapes = { {
    { u'2', u'1', u'!' },
    { u'2', u'3', u'#' },
    { u'2', u'4', u'$' },
    { u'2', u'6', u'&' },
    { u'2', u'7', u'\'' },
    { u'2', u'8', u'(' },
    { u'2', u'9', u')' },
    { u'2', u'A', u'*' },
    { u'2', u'a', u'*' },
    { u'2', u'B', u'+' },
    { u'2', u'b', u'+' },
    { u'2', u'C', u',' },
    { u'2', u'c', u',' },
    { u'2', u'F', u'/' },
    { u'2', u'f', u'/' },
    { u'3', u'A', u':' },
    { u'3', u'a', u':' },
    { u'3', u'B', u';' },
    { u'3', u'b', u';' },
    { u'3', u'D', u'=' },
    { u'3', u'd', u'=' },
    { u'3', u'F', u'?' },
    { u'3', u'f', u'?' },
    { u'4', u'0', u'@' },
    { u'5', u'B', u'[' },
    { u'5', u'b', u'[' },
    { u'5', u'D', u']' },
    { u'5', u'd', u']' },
} };

std::optional<char16_t> reservedCharacterOf(char16_t first, char16_t second)
{
    for (const Replacement& r : kReservedEscapes)
        if (r.first == first && r.second == second)
            return r.character;
    return std::nullopt;
}

// The escaped form of one value: its character references decoded, then every stretch
// between the page's own escapes percent-escaped and its reserved characters turned back,
// the page's escapes copied as they stand. None when the value has no UTF-8 form.
std::optional<std::u16string> escapeValue(Units raw)
{
    // Most values are plain addresses that both escaping steps leave as they are.
    bool plain = true;
    for (char16_t unit : raw)
        plain = plain && isAllowed(unit) && unit != u'&';
    if (plain)
        return std::u16string(raw);

    NSString decoded;
    Units value = raw;
    if (raw.find(u'&') != Units::npos) {
        decoded = foundation::HTMLEntities::stringByDecodingCharacterReferences(NSString(raw));
        value = decoded.units();
    }

    std::u16string out;
    out.reserve(value.size());
    std::size_t stretch = 0;
    auto flushStretch = [&](std::size_t end) {
        if (end == stretch)
            return true;
        auto escaped = percentEscape(value.substr(stretch, end - stretch));
        if (!escaped)
            return false;
        out += removeSomeEscapeChars(NSString(std::move(*escaped))).units();
        return true;
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!isEscapeAt(value, i))
            continue;
        if (!flushStretch(i))
            return std::nullopt;
        out.append(value.substr(i, 3));
        i += 2;
        stretch = i + 1;
    }
    if (!flushStretch(value.size()))
        return std::nullopt;
    return out;
}

// ---- The result list -----------------------------------------------------------------------

// Distinct strings in order of first occurrence; the duplicate test is a hash look-up on
// the entries themselves.
class DistinctList {
public:
    DistinctList()
        : m_seen(0, Hash { &m_entries }, Equal { &m_entries })
    {
    }

    void add(std::u16string value)
    {
        m_entries.emplace_back(std::move(value));
        if (!m_seen.insert(m_entries.size() - 1).second)
            m_entries.pop_back();
    }

    std::vector<NSString> take() { return std::move(m_entries); }

private:
    struct Hash {
        const std::vector<NSString>* entries;
        std::size_t operator()(std::size_t index) const noexcept
        {
            return std::hash<Units> {}(Units((*entries)[index].units()));
        }
    };
    struct Equal {
        const std::vector<NSString>* entries;
        bool operator()(std::size_t a, std::size_t b) const noexcept
        {
            return (*entries)[a] == (*entries)[b];
        }
    };

    std::vector<NSString> m_entries;
    std::unordered_set<std::size_t, Hash, Equal> m_seen;
};

const Needle& tagNeedle(bool isImage)
{
    static const Needle link(u"<a"), image(u"<img");
    return isImage ? image : link;
}

const Needle& attributeNeedle(bool isImage)
{
    static const Needle link(u"href"), image(u"src");
    return isImage ? image : link;
}

} // namespace

std::vector<NSString> urlsFromHTMLString(const NSString* html, bool isImage)
{
    if (!html)
        return {};
    const Units text = html->units();
    const Needle& tag = tagNeedle(isImage);
    const Needle& attribute = attributeNeedle(isImage);
    const NSString& ignoredPrefix = kMessageLoadPrefix;

    std::size_t position = 0;
    if (atEnd(text, position))
        return {};

    DistinctList result;
    while (true) {
        std::optional<Units> value;

        position = findIgnoringCase(text, skipSpace(text, position), tag).value_or(text.size());
        position = findIgnoringCase(text, skipSpace(text, position), attribute).value_or(text.size());
        position = findAny(text, skipSpace(text, position), kQuotes);

        // Only the quote that opens the value: "" is an empty value.
        if (position < text.size() && isQuote(text[position]))
            ++position;

        position = skipSpace(text, position);
        std::size_t valueEnd = findAny(text, position, kQuotes);
        if (valueEnd > position)
            value = text.substr(position, valueEnd - position);
        position = valueEnd;

        if (value) {
            std::optional<std::u16string> escaped = escapeValue(*value);
            if (escaped && !escaped->empty() && !Units(*escaped).starts_with(ignoredPrefix.units()))
                result.add(std::move(*escaped));
        }

        if (atEnd(text, position))
            break;
    }
    return result.take();
}

NSString removeSomeEscapeChars(const NSString& string)
{
    // The replacements never overlap and none yields a "%" or a hexadecimal digit, so one
    // pass from the left gives what applying them one after another gives.
    const Units units = string.units();
    if (units.find(u'%') == Units::npos)
        return string;
    std::u16string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i] == u'%' && i + 2 < units.size()) {
            if (auto character = reservedCharacterOf(units[i + 1], units[i + 2])) {
                out += *character;
                i += 2;
                continue;
            }
        }
        out += units[i];
    }
    return NSString(std::move(out));
}

namespace {

std::vector<NSString> urlsFromHTMLStringIMP(
    const objc::id&, objc::SEL, std::optional<NSString> html, bool isImage)
{
    return urlsFromHTMLString(html ? &*html : nullptr, isImage);
}

NSString removeSomeEscapeCharsIMP(const objc::id&, objc::SEL, NSString string)
{
    return removeSomeEscapeChars(string);
}

__attribute__((constructor)) void addLinkExtractionMethods()
{
    objc::Class* responder = uikit::UIResponder::staticClass();
    objc::class_addMethod<std::vector<NSString>, std::optional<NSString>, bool>(
        responder, objc::sel_registerName(kUrlsFromHTMLStringSelector), &urlsFromHTMLStringIMP, "@@:@c");
    objc::class_addMethod<NSString, NSString>(
        responder, objc::sel_registerName(kRemoveSomeEscapeCharsSelector), &removeSomeEscapeCharsIMP, "@@:@");
}

} // namespace

} // namespace vellora::plugin
