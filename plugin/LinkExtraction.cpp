// The light link scan of the category VelloraAction: a forward scan for a tag string, an
// attribute string and the next quoted text, then one address-safe form for each value.
//
// Pages run to megabytes and the scan runs on the app's main thread, so the searches look
// at eight code units at a time (SSE2), sixteen where the processor has AVX2, and the
// duplicate test is a hash look-up.

#include "platform/foundation/HTMLEntities.h"
#include "platform/uikit/UIResponder.h"
#include "plugin/VelloraAction.h"
#include "shared/Names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

// The code units one ASCII character of a search string may stand as: `unit | caseBit ==
// lower` gives its two cases, `extra` the one other unit ICU folds onto it (U+017F onto "s";
// no ASCII character has more than one), or `lower` again when there is none.
struct Candidates {
    char16_t lower;
    char16_t caseBit;
    char16_t extra;
};

Candidates candidatesFoldingTo(char16_t folded)
{
    const bool isLetter = folded >= u'a' && folded <= u'z';
    Candidates candidates { folded, char16_t(isLetter ? 0x20 : 0), folded };
    USet* set = uset_open(folded, folded);
    uset_closeOver(set, USET_CASE_INSENSITIVE);
    for (int32_t item = 0; item < uset_getItemCount(set); ++item) {
        UChar32 first = 0, last = 0;
        UErrorCode status = U_ZERO_ERROR;
        if (uset_getItem(set, item, &first, &last, nullptr, 0, &status) != 0)
            continue; // a string of the closure, not a single code point
        for (UChar32 c = first; c <= last && c <= 0xFFFF; ++c)
            if (c >= 0x80 && foldCase(char16_t(c)) == folded)
                candidates.extra = char16_t(c);
    }
    uset_close(set);
    return candidates;
}

// A search string given in lower-case ASCII, with the units each of its first (up to three)
// characters may stand as.
struct Needle {
    Units text;
    std::array<Candidates, 3> head;

    explicit Needle(Units lowerCase)
        : text(lowerCase)
    {
        for (std::size_t i = 0; i < head.size(); ++i)
            head[i] = candidatesFoldingTo(lowerCase[std::min(i, lowerCase.size() - 1)]);
    }
    std::size_t headLength() const { return std::min(text.size(), head.size()); }
};

inline bool isCandidate(char16_t unit, const Candidates& c)
{
    return char16_t(unit | c.caseBit) == c.lower || unit == c.extra;
}

#if defined(__SSE2__)
struct CandidateVectors {
    __m128i lower, caseBit, extra;
    explicit CandidateVectors(const Candidates& c)
        : lower(_mm_set1_epi16(short(c.lower)))
        , caseBit(_mm_set1_epi16(short(c.caseBit)))
        , extra(_mm_set1_epi16(short(c.extra)))
    {
    }
    // 0xFFFF in each lane whose unit is a candidate.
    __m128i match(const char16_t* p) const
    {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_or_si128(_mm_cmpeq_epi16(_mm_or_si128(v, caseBit), lower), _mm_cmpeq_epi16(v, extra));
    }
};

// One bit a unit for the sixteen lanes of two lane masks.
inline unsigned bitsOf(__m128i low, __m128i high)
{
    return unsigned(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}
#endif

// The first position at or after `from` where a unit of `c` stands, or the end.
std::size_t findAny(Units text, std::size_t from, const Candidates& c)
{
    const char16_t* p = text.data() + from;
    const char16_t* end = text.data() + text.size();
#if defined(__SSE2__)
    const CandidateVectors vc(c);
    for (; end - p >= 16; p += 16) {
        if (unsigned bits = bitsOf(vc.match(p), vc.match(p + 8)))
            return std::size_t(p - text.data()) + std::size_t(__builtin_ctz(bits));
    }
#endif
    for (; p < end; ++p)
        if (isCandidate(*p, c))
            return std::size_t(p - text.data());
    return text.size();
}

#if defined(__x86_64__)
// The same search with AVX2, two vectors of sixteen units a step. Answers where it
// stopped: at the first match, or where too few units are left for a whole step.
template <std::size_t N>
__attribute__((target("avx2"))) const char16_t* skipToHeadAVX2(
    const char16_t* p, const char16_t* end, const Needle& needle)
{
    __m256i lower[N], caseBit[N], extra[N];
    for (std::size_t i = 0; i < N; ++i) {
        lower[i] = _mm256_set1_epi16(short(needle.head[i].lower));
        caseBit[i] = _mm256_set1_epi16(short(needle.head[i].caseBit));
        extra[i] = _mm256_set1_epi16(short(needle.head[i].extra));
    }
    auto lanes = [&](const char16_t* at) __attribute__((target("avx2")))
    {
        __m256i m = _mm256_set1_epi16(-1);
        for (std::size_t i = 0; i < N; ++i) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i));
            m = _mm256_and_si256(m,
                _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_or_si256(v, caseBit[i]), lower[i]),
                    _mm256_cmpeq_epi16(v, extra[i])));
        }
        return m;
    };
    for (; std::size_t(end - p) >= 32 + N - 1; p += 32) {
        __m256i low = lanes(p), high = lanes(p + 16);
        if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high)))
            continue;
        unsigned bits = unsigned(_mm256_movemask_epi8(low));
        if (!bits)
            return p + 16 + (__builtin_ctz(unsigned(_mm256_movemask_epi8(high))) >> 1);
        return p + (__builtin_ctz(bits) >> 1);
    }
    return p;
}

bool hasAVX2()
{
    static const bool s_hasAVX2 = __builtin_cpu_supports("avx2");
    return s_hasAVX2;
}
#endif

// The first position at or after `from` where the first N characters of `needle` stand,
// letter case ignored, or the end.
template <std::size_t N> std::size_t findHead(Units text, std::size_t from, const Needle& needle)
{
    const char16_t* p = text.data() + from;
    const char16_t* end = text.data() + text.size();
#if defined(__x86_64__)
    if (hasAVX2())
        p = skipToHeadAVX2<N>(p, end, needle);
#endif
#if defined(__SSE2__)
    const std::array<CandidateVectors, N> vectors = [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        return std::array<CandidateVectors, N> { CandidateVectors(needle.head[I])... };
    }
    (std::make_index_sequence<N>());
    auto lanes = [&](const char16_t* at) {
        __m128i m = vectors[0].match(at);
        for (std::size_t i = 1; i < N; ++i)
            m = _mm_and_si128(m, vectors[i].match(at + i));
        return m;
    };
    for (; std::size_t(end - p) >= 16 + N - 1; p += 16) {
        if (unsigned bits = bitsOf(lanes(p), lanes(p + 8)))
            return std::size_t(p - text.data()) + std::size_t(__builtin_ctz(bits));
    }
#endif
    for (; std::size_t(end - p) >= N; ++p) {
        std::size_t i = 0;
        while (i < N && isCandidate(p[i], needle.head[i]))
            ++i;
        if (i == N)
            return std::size_t(p - text.data());
    }
    return text.size();
}

// The next occurrence of `needle` at or after `from`, letter case ignored; nullopt if none.
std::optional<std::size_t> findIgnoringCase(Units text, std::size_t from, const Needle& needle)
{
    const std::size_t length = needle.text.size();
    const std::size_t headLength = needle.headLength();
    while (true) {
        std::size_t at = headLength == 3 ? findHead<3>(text, from, needle) : findHead<2>(text, from, needle);
        if (text.size() - at < length)
            return std::nullopt;
        std::size_t i = headLength;
        while (i < length && foldCase(text[at + i]) == needle.text[i])
            ++i;
        if (i == length)
            return at;
        from = at + 1;
    }
}

const Candidates kQuotes = { u'"', 0, u'\'' };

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

struct ValueClass {
    bool plain = true; // every unit is left as it is by the escaping
    bool hasReference = false; // an "&" may begin a character reference
};

#if defined(__SSE2__)
// 0xFFFF in each lane whose unit lies in [first, first + count].
inline __m128i inRange(__m128i v, char16_t first, char16_t count)
{
    __m128i offset = _mm_sub_epi16(v, _mm_set1_epi16(short(first)));
    return _mm_cmpeq_epi16(_mm_subs_epu16(offset, _mm_set1_epi16(short(count))), _mm_setzero_si128());
}

// 0xFFFF in each lane whose unit the escaping changes: outside "!" to "~", or one of
// " # % < > [ \ ] ^ ` { | }.
inline __m128i escapedLanes(__m128i v)
{
    __m128i escaped = _mm_andnot_si128(inRange(v, 0x21, 0x7E - 0x21), _mm_set1_epi16(-1));
    escaped = _mm_or_si128(escaped, inRange(v, u'"', 1));
    escaped = _mm_or_si128(escaped, _mm_cmpeq_epi16(v, _mm_set1_epi16(u'%')));
    escaped
        = _mm_or_si128(escaped, _mm_cmpeq_epi16(_mm_or_si128(v, _mm_set1_epi16(2)), _mm_set1_epi16(u'>')));
    escaped = _mm_or_si128(escaped, inRange(v, u'[', u'^' - u'['));
    escaped = _mm_or_si128(escaped, _mm_cmpeq_epi16(v, _mm_set1_epi16(u'`')));
    return _mm_or_si128(escaped, inRange(v, u'{', u'}' - u'{'));
}
#endif

ValueClass classify(Units value)
{
    ValueClass result;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i escaped = _mm_setzero_si128(), ampersands = _mm_setzero_si128();
    for (; i + 8 <= value.size(); i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
        escaped = _mm_or_si128(escaped, escapedLanes(v));
        ampersands = _mm_or_si128(ampersands, _mm_cmpeq_epi16(v, _mm_set1_epi16(u'&')));
    }
    result.plain = _mm_movemask_epi8(escaped) == 0;
    result.hasReference = _mm_movemask_epi8(ampersands) != 0;
#endif
    for (; i < value.size(); ++i) {
        result.plain &= isAllowed(value[i]);
        result.hasReference |= value[i] == u'&';
    }
    return result;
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

// Appends `text` with every character RFC 2396 does not allow in a URI as the
// percent-escapes of its UTF-8 bytes, upper-case hexadecimal. False when the text holds a
// lone surrogate, which has no UTF-8 form.
bool appendPercentEscaped(Units text, std::u16string& out)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isAllowed(char16_t(c))) {
            out += char16_t(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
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
    return true;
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

// Appends `units` with the escapes of kReservedEscapes turned back into their characters,
// as removeSomeEscapeChars: does.
// The replacements never overlap and none yields a "%" or a hexadecimal digit, so one pass
// from the left gives what applying them one after another, in their order, gives.
void appendTurningBackReservedEscapes(Units units, std::u16string& out)
{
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
}

// The character references of values, decoded by the platform one reference at a time. A
// page repeats the same few ("&amp;") thousands of times, so a scan decodes each once.
// Decoding "&" up to the next ";" on its own gives what decoding it in place gives: a
// reference holds no "&" and needs its closing ";".
class ReferenceDecoder {
public:
    // `value` with its references decoded, into `out`.
    void decode(Units value, std::u16string& out)
    {
        out.clear();
        out.reserve(value.size());
        for (std::size_t at = 0; at < value.size();) {
            if (value[at] != u'&') {
                out += value[at++];
                continue;
            }
            std::size_t end = at + 1;
            while (end < value.size() && value[end] != u';' && value[end] != u'&')
                ++end;
            if (end == value.size() || value[end] == u'&') {
                out.append(value.substr(at, end - at));
                at = end;
                continue;
            }
            out.append(decodedReference(value.substr(at, end + 1 - at)));
            at = end + 1;
        }
    }

private:
    static constexpr std::size_t kLongestCached = 64;

    Units decodedReference(Units reference)
    {
        if (reference == m_lastReference)
            return m_lastDecoded;
        if (reference.size() > kLongestCached) {
            m_long
                = foundation::HTMLEntities::stringByDecodingCharacterReferences(NSString(reference)).units();
            return m_long;
        }
        auto [it, inserted] = m_cache.try_emplace(std::u16string(reference));
        if (inserted)
            it->second
                = foundation::HTMLEntities::stringByDecodingCharacterReferences(NSString(reference)).units();
        // The map's nodes stay in place, so the views stay valid.
        m_lastReference = it->first;
        m_lastDecoded = it->second;
        return it->second;
    }

    std::unordered_map<std::u16string, std::u16string> m_cache;
    Units m_lastReference;
    Units m_lastDecoded;
    std::u16string m_long;
};

// The escaped form of each value: its character references decoded, then every stretch
// between the page's own escapes percent-escaped and its reserved characters turned back,
// the page's escapes copied as they stand.
class ValueEscaper {
public:
    // The escaped form of `raw`, valid until the next call; none when the value has no
    // UTF-8 form.
    std::optional<Units> escape(Units raw)
    {
        Units value = raw;
        ValueClass valueClass = classify(raw);
        if (valueClass.hasReference) {
            m_references.decode(raw, m_decoded);
            value = m_decoded;
            valueClass = classify(value);
        }
        // Most values are plain addresses that both escaping steps leave as they are.
        if (valueClass.plain)
            return value;

        m_escaped.clear();
        std::size_t stretch = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!isEscapeAt(value, i))
                continue;
            if (!appendEscapedStretch(value.substr(stretch, i - stretch)))
                return std::nullopt;
            m_escaped.append(value.substr(i, 3));
            i += 2;
            stretch = i + 1;
        }
        if (!appendEscapedStretch(value.substr(stretch)))
            return std::nullopt;
        return Units(m_escaped);
    }

private:
    bool appendEscapedStretch(Units stretch)
    {
        if (classify(stretch).plain) {
            m_escaped.append(stretch);
            return true;
        }
        m_stretch.clear();
        if (!appendPercentEscaped(stretch, m_stretch))
            return false;
        appendTurningBackReservedEscapes(m_stretch, m_escaped);
        return true;
    }

    ReferenceDecoder m_references;
    std::u16string m_stretch;
    std::u16string m_decoded;
    std::u16string m_escaped;
};

// ---- The result list -----------------------------------------------------------------------

// Distinct strings in order of first occurrence. The duplicate test is a look-up in an
// open-addressing hash table of entry indexes, kept at most half full, so a scan costs the
// same for every value whether it is new or not.
class DistinctList {
public:
    void add(Units value)
    {
        if (2 * (m_entries.size() + 1) > m_slots.size())
            grow();
        const auto hash = std::uint32_t(std::hash<Units> {}(value));
        for (std::size_t slot = hash & mask();; slot = (slot + 1) & mask()) {
            Slot& s = m_slots[slot];
            if (s.index == kEmpty) {
                s = { hash, std::uint32_t(m_entries.size()) };
                m_entries.emplace_back(value);
                return;
            }
            if (s.hash == hash && m_entries[s.index].units() == value)
                return;
        }
    }

    std::vector<NSString> take() { return std::move(m_entries); }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t index = kEmpty;
    };
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

    std::size_t mask() const { return m_slots.size() - 1; }

    void grow()
    {
        std::vector<Slot> old
            = std::exchange(m_slots, std::vector<Slot>(std::max<std::size_t>(64, 2 * m_slots.size())));
        for (const Slot& s : old) {
            if (s.index == kEmpty)
                continue;
            std::size_t slot = s.hash & mask();
            while (m_slots[slot].index != kEmpty)
                slot = (slot + 1) & mask();
            m_slots[slot] = s;
        }
    }

    std::vector<NSString> m_entries;
    std::vector<Slot> m_slots;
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
    ValueEscaper escaper;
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

        std::optional<Units> escaped = value ? escaper.escape(*value) : std::nullopt;
        if (escaped && !escaped->empty() && !escaped->starts_with(ignoredPrefix.units()))
            result.add(*escaped);

        if (atEnd(text, position))
            break;
    }
    return result.take();
}

NSString removeSomeEscapeChars(const NSString& string)
{
    const Units units = string.units();
    if (units.find(u'%') == Units::npos)
        return string;
    std::u16string out;
    out.reserve(units.size());
    appendTurningBackReservedEscapes(units, out);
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
