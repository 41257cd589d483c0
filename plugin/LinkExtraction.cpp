// The light link scan of the category VelloraAction: a forward scan for a tag string, an
// attribute string and the next quoted text, then one address-safe form for each value.
//
// The capture asks a page for its links and then for its images. One sweep over the text
// (LinkScanSweep.h) finds the raw values of both kinds, each kind pass by pass as a scan of
// it alone would, and the values of the kind not asked for yet are kept for the call that
// asks for them next, as long as that same text is alive.

#include "platform/foundation/HTMLEntities.h"
#include "platform/foundation/NSObject.h"
#include "platform/foundation/PackedUnits.h"
#include "platform/uikit/UIResponder.h"
#include "plugin/LinkScanSweep.h"
#include "plugin/VelloraAction.h"
#include "shared/Names.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>


namespace vellora::plugin {

namespace {

using Units = std::u16string_view;

// ---- Escaping ------------------------------------------------------------------------------

// The ASCII characters a value keeps as they are: those RFC 2396 allows in a URI, and "#",
// "[" and "]", whose escapes removeSomeEscapeChars: turns back at once.
constexpr std::array<bool, 128> kKeptASCII = [] {
    std::array<bool, 128> kept {};
    for (int c = 0x21; c < 0x7F; ++c)
        kept[c] = true;
    for (char c : std::string_view("\"%<>\\^`{|}"))
        kept[std::size_t(c)] = false;
    return kept;
}();

inline bool isHexDigit(char16_t unit)
{
    return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') || (unit >= u'a' && unit <= u'f');
}

// A "%" followed by two hexadecimal digits: an escape the page made itself.
inline bool isEscapeAt(Units text, std::size_t at)
{
    return text[at] == u'%' && at + 2 < text.size() && isHexDigit(text[at + 1]) && isHexDigit(text[at + 2]);
}

// Those of them that cannot begin a character reference.
constexpr std::array<bool, 128> kKeptOutsideReferences = [] {
    std::array<bool, 128> kept = kKeptASCII;
    kept[std::size_t('&')] = false;
    return kept;
}();

#if defined(__SSE2__)
// Bit i set where the escaping must look at unit i of the sixteen from `p`: units outside
// the kept ASCII characters, "%", and "&" when `stopAtReferences`. Every unit outside
// ASCII packs to a byte that is not kept.
template <bool stopAtReferences>
inline unsigned unitsToLookAt(const char16_t* p)
{
    const __m128i bytes = foundation::packedunits::sse2::packedBytes(p);
    auto is = [&](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
    const __m128i printable
        = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x20)), _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x7F)));
    __m128i refused = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('%')), _mm_or_si128(is('<'), is('>'))),
        _mm_or_si128(_mm_or_si128(is('\\'), is('^')), _mm_or_si128(is('`'), is('{'))));
    refused = _mm_or_si128(refused, _mm_or_si128(is('|'), is('}')));
    if constexpr (stopAtReferences)
        refused = _mm_or_si128(refused, is('&'));
    return ~unsigned(_mm_movemask_epi8(_mm_andnot_si128(refused, printable))) & 0xFFFF;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
FOUNDATION_TARGET_BEGIN("avx512bw")
namespace avx512 {

// As unitsToLookAt above, for the `count` units from `p`, 64 at most. A byte's low four
// bits pick the set of its high four bits' values that stand for a refused character
// (only 2 to 7 do: the others are outside the printable range, looked at anyway).
template <bool stopAtReferences>
inline std::uint64_t unitsToLookAt(const char16_t* p, std::size_t count)
{
    const __m512i bytes = foundation::packedunits::avx512::packedBytes(p, count);
    constexpr char refusedBy2 = 1 << 2, refusedBy3 = 1 << 3, refusedBy5 = 1 << 5, refusedBy6 = 1 << 6,
                   refusedBy7 = char(1 << 7);
    // "`"; '"'; "%"; "&"; "{"; "<", "\\", "|"; "}"; ">", "^".
    const __m512i refusedHighsByLow = _mm512_broadcast_i32x4(_mm_setr_epi8(refusedBy6, 0, refusedBy2, 0, 0,
        refusedBy2, stopAtReferences ? refusedBy2 : 0, 0, 0, 0, 0, refusedBy7, refusedBy3 | refusedBy5 | refusedBy7,
        refusedBy7, refusedBy3 | refusedBy5, 0));
    const __m512i bitOfHigh
        = _mm512_broadcast_i32x4(_mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(128), 0, 0, 0, 0, 0, 0, 0, 0));
    const __m512i lowNibbles = _mm512_set1_epi8(0x0F);
    const __m512i low = _mm512_and_si512(bytes, lowNibbles);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), lowNibbles);
    const __mmask64 refused = _mm512_test_epi8_mask(
        _mm512_shuffle_epi8(refusedHighsByLow, low), _mm512_shuffle_epi8(bitOfHigh, high));
    const __mmask64 unprintable = _mm512_cmple_epu8_mask(bytes, _mm512_set1_epi8(0x20))
        | _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(0x7F));
    const std::uint64_t read = count >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1;
    return (refused | unprintable) & read;
}

} // namespace avx512
FOUNDATION_TARGET_END
#endif

// The first place at or after `from` of a character the escaping changes, or of "&" when
// `stopAtReferences`, or the end; the page's own escapes are passed over. Sixteen units a
// step with SSE2 (`vector`), the last step over the last sixteen units of the value.
template <bool stopAtReferences>
std::size_t firstToEscape(Units value, std::size_t from, bool vector)
{
    const std::array<bool, 128>& kept = stopAtReferences ? kKeptOutsideReferences : kKeptASCII;
    std::size_t at = from;
    for (;;) {
#if defined(__SSE2__)
        if (vector && value.size() >= 16) {
            unsigned look = 0;
            for (; !look && value.size() - at > 16; at += 16)
                look = unitsToLookAt<stopAtReferences>(value.data() + at);
            if (look) {
                at = at - 16 + unsigned(__builtin_ctz(look));
            } else {
                const std::size_t last = value.size() - 16;
                look = unitsToLookAt<stopAtReferences>(value.data() + last) >> (at - last);
                at = look ? at + unsigned(__builtin_ctz(look)) : value.size();
            }
        }
#endif
        while (at < value.size() && value[at] < 0x80 && kept[value[at]])
            ++at;
        if (at == value.size() || !isEscapeAt(value, at))
            return at;
        at += 3;
    }
}

// The places of one value where the escaping must look, in order: firstToEscape's answers.
// With the widest kernel, where the processor has AVX-512, they are found 64 units at a
// time, and the places of those units are kept for the next questions, so that most values
// are classified in one step; the scalar kernel looks at one unit at a time.
template <bool stopAtReferences>
class PlacesToEscape {
public:
    PlacesToEscape(Units value, SweepKernel kernel)
        : m_value(value)
        , m_vector(kernel != SweepKernel::scalar)
#if defined(__x86_64__) && defined(__GNUC__)
        , m_wide(kernel == SweepKernel::widest && foundation::packedunits::hasAVX512())
#endif
    {
    }

    // The first place at or after `from`, which is no earlier than the one asked before.
    std::size_t next(std::size_t from)
    {
#if defined(__x86_64__) && defined(__GNUC__)
        if (m_wide) {
            for (;;) {
                if (from >= m_end) {
                    if (from >= m_value.size())
                        return m_value.size();
                    m_base = from;
                    m_end = from + std::min<std::size_t>(64, m_value.size() - from);
                    m_places = avx512::unitsToLookAt<stopAtReferences>(m_value.data() + from, m_end - from);
                }
                const std::uint64_t after = m_places >> (from - m_base);
                if (!after) {
                    from = m_end;
                    continue;
                }
                const std::size_t at = from + std::size_t(__builtin_ctzll(after));
                if (!isEscapeAt(m_value, at))
                    return at;
                from = at + 3;
            }
        }
#endif
        return firstToEscape<stopAtReferences>(m_value, from, m_vector);
    }

private:
    Units m_value;
    bool m_vector;
#if defined(__x86_64__) && defined(__GNUC__)
    bool m_wide;
    // The units classified last, from m_base to m_end, and the places among them.
    std::size_t m_base = 0;
    std::size_t m_end = 0;
    std::uint64_t m_places = 0;
#endif
};

void appendPercentEscape(std::u16string& out, std::uint8_t byte)
{
    static constexpr char16_t hex[] = u"0123456789ABCDEF";
    out += u'%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

// Appends the character at `at` as the percent-escapes of its UTF-8 bytes, upper-case
// hexadecimal, and moves past it. False for a lone surrogate, which has no UTF-8 form.
bool appendPercentEscaped(Units text, std::size_t& at, std::u16string& out)
{
    char32_t c = text[at++];
    if (c >= 0xD800 && c <= 0xDFFF) {
        if (c > 0xDBFF || at == text.size() || text[at] < 0xDC00 || text[at] > 0xDFFF)
            return false;
        c = 0x10000 + ((c - 0xD800) << 10) + (text[at++] - 0xDC00);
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
    // The end of the reference that may begin at the "&" at `ampersand`: past its ";", or
    // where the text after the "&" runs into another "&" or the end without one (0 then).
    static std::size_t referenceEnd(Units value, std::size_t ampersand)
    {
        std::size_t end = ampersand + 1;
        while (end < value.size() && value[end] != u';' && value[end] != u'&')
            ++end;
        return end < value.size() && value[end] == u';' ? end + 1 : 0;
    }

    // Appends `value` with its references decoded to `out`; the text between them is
    // appended a stretch at a time.
    void appendDecoded(Units value, std::u16string& out)
    {
        for (std::size_t at = 0; at < value.size();) {
            const std::size_t ampersand = value.find(u'&', at);
            out.append(value.substr(at, ampersand - at));
            if (ampersand == Units::npos)
                break;
            const std::size_t end = referenceEnd(value, ampersand);
            if (!end) {
                out += u'&';
                at = ampersand + 1;
                continue;
            }
            out.append(decoded(value.substr(ampersand, end - ampersand)).units);
            at = end;
        }
    }

    struct Decoded {
        Units units;
        // Only ASCII characters an address keeps as they are, and no "%": what follows
        // and what went before read the same beside it as beside any such character.
        bool plain;
    };

    // The decoded form of one reference, "&" to ";".
    Decoded decoded(Units reference)
    {
        if (reference == m_lastReference)
            return m_lastDecoded;
        if (reference.size() > kLongestCached) {
            m_long
                = foundation::HTMLEntities::stringByDecodingCharacterReferences(NSString(reference)).units();
            return { m_long, isPlain(m_long) };
        }
        auto [it, inserted] = m_cache.try_emplace(std::u16string(reference));
        if (inserted) {
            it->second.units
                = foundation::HTMLEntities::stringByDecodingCharacterReferences(NSString(reference)).units();
            it->second.plain = isPlain(it->second.units);
        }
        // The map's nodes stay in place, so the views stay valid.
        m_lastReference = it->first;
        m_lastDecoded = { it->second.units, it->second.plain };
        return m_lastDecoded;
    }

private:
    static constexpr std::size_t kLongestCached = 64;

    static bool isPlain(Units units)
    {
        return std::ranges::all_of(units, [](char16_t unit) { return unit < 0x80 && kKeptASCII[unit]; });
    }

    struct Entry {
        std::u16string units;
        bool plain = false;
    };

    std::unordered_map<std::u16string, Entry> m_cache;
    Units m_lastReference;
    Decoded m_lastDecoded {};
    std::u16string m_long;
};

inline bool isSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// The escaped form of each value: its character references decoded, then every character
// RFC 2396 does not allow in a URI percent-escaped as UTF-8 and the reserved characters
// among those turned back ("#", "[", "]"), the page's own escapes copied as they stand.
// Most values are read once, their references decoded and their characters escaped as the
// escaping meets them, straight into the string that holds their escaped form.
class ValueEscaper {
public:
    explicit ValueEscaper(SweepKernel kernel)
        : m_kernel(kernel)
    {
    }

    // Writes the escaped form of `raw` to `out`; false when the value has no UTF-8 form.
    bool escapeInto(Units raw, std::u16string& out)
    {
        PlacesToEscape<true> places(raw, m_kernel);
        const std::size_t at = places.next(0);
        if (at == raw.size()) {
            out.assign(raw);
            return true;
        }
        if (std::optional<bool> escaped = escapeAsItGoes(raw, places, at, out))
            return *escaped;
        return escapeDecodedWhole(raw, at, out);
    }

private:
    // `raw` up to `at`, where the first unit to escape or "&" stands, then the rest, each
    // reference decoded where it stands and each character to escape escaped. Nothing
    // (nullopt) where what the decoding gives might read otherwise beside the text around
    // it: a reference that decodes to other than plain characters (ReferenceDecoder), a
    // "%" that a decoded reference might make an escape, a surrogate without its partner
    // in the text as written.
    std::optional<bool> escapeAsItGoes(Units raw, PlacesToEscape<true>& places, std::size_t at, std::u16string& out)
    {
        out.reserve(raw.size() + 8);
        out.assign(raw.substr(0, at));
        while (at < raw.size()) {
            const char16_t unit = raw[at];
            if (unit == u'&') {
                if (const std::size_t end = ReferenceDecoder::referenceEnd(raw, at)) {
                    const ReferenceDecoder::Decoded decoded = m_references.decoded(raw.substr(at, end - at));
                    if (!decoded.plain)
                        return std::nullopt;
                    out.append(decoded.units);
                    at = end;
                } else {
                    out += u'&';
                    ++at;
                }
            } else if (unit == u'%') {
                // Not an escape as written (the places pass over those).
                if (at + 1 < raw.size()
                    && (raw[at + 1] == u'&' || (isHexDigit(raw[at + 1]) && at + 2 < raw.size() && raw[at + 2] == u'&')))
                    return std::nullopt;
                appendPercentEscape(out, '%');
                ++at;
            } else {
                if (isSurrogate(unit)
                    && (unit > 0xDBFF || at + 1 == raw.size() || raw[at + 1] < 0xDC00 || raw[at + 1] > 0xDFFF))
                    return std::nullopt;
                appendPercentEscaped(raw, at, out);
            }
            const std::size_t next = places.next(at);
            out.append(raw.substr(at, next - at));
            at = next;
        }
        return true;
    }

    // The value with all its references decoded first, from the first "&" on, then escaped.
    bool escapeDecodedWhole(Units raw, std::size_t at, std::u16string& out)
    {
        const std::size_t ampersand = raw.find(u'&', at);
        if (ampersand == Units::npos)
            return escapeFrom(raw, at, out);
        out.assign(raw.substr(0, ampersand));
        m_references.appendDecoded(raw.substr(ampersand), out);
        const std::size_t next = PlacesToEscape<false>(out, m_kernel).next(at);
        if (next == out.size())
            return true;
        out.swap(m_decoded);
        return escapeFrom(m_decoded, next, out);
    }

    // `value` up to `at`, where the first unit to escape stands, then the rest escaped.
    bool escapeFrom(Units value, std::size_t at, std::u16string& out) const
    {
        out.reserve(value.size() + 8);
        out.assign(value.substr(0, at));
        PlacesToEscape<false> places(value, m_kernel);
        while (at < value.size()) {
            if (!appendPercentEscaped(value, at, out))
                return false;
            const std::size_t next = places.next(at);
            out.append(value.substr(at, next - at));
            at = next;
        }
        return true;
    }

    SweepKernel m_kernel;
    ReferenceDecoder m_references;
    std::u16string m_decoded;
};

// ---- The result list -----------------------------------------------------------------------

// Distinct strings in order of first occurrence. The duplicate test is a look-up in an
// open-addressing hash table of entry indexes, kept at most half full, so a scan costs the
// same for every value whether it is new or not. A slot is 32 bits, its entry's index and
// the bits of its hash above those that place it, so that a page's table stays small. It
// may still outgrow the processor's caches, so each value waits for its look-up until the
// next one arrives: its slot is fetched from memory while the scan looks for that next value.
class DistinctList {
public:
    // Room for about `expected` values before the table grows.
    explicit DistinctList(std::size_t expected)
        : m_slots(std::max<std::size_t>(64, std::bit_ceil(2 * expected)))
    {
    }

    // The string to write the next value to; add() then takes it, and a value that is not
    // added is left there.
    std::u16string& next()
    {
        settle();
        return m_pending;
    }

    // Adds the value written to next() unless the list holds it already.
    void add()
    {
        if (2 * (m_entries.size() + 1) > m_slots.size())
            grow();
        m_pendingHash = hashOf(m_pending);
        m_hasPending = true;
        __builtin_prefetch(&m_slots[m_pendingHash & mask()]);
    }

    std::vector<NSString> take()
    {
        settle();
        return std::move(m_entries);
    }

private:
    // A slot holds its entry's index plus one in the bits of mask(), so that a new table is
    // all zeros, and its hash's other bits in the rest: an entry's index is below half the
    // table's size.
    using Slot = std::uint32_t;

    std::size_t mask() const { return m_slots.size() - 1; }

    Slot slotOf(std::uint32_t hash, std::size_t index) const
    {
        return Slot((hash & ~mask()) | (index + 1));
    }

    // Both halves of the 128-bit product of `a` and `b`, folded into one.
    static std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b)
    {
        __extension__ using Wide = unsigned __int128;
        const Wide product = static_cast<Wide>(a) * b;
        return std::uint64_t(product) ^ std::uint64_t(product >> 64);
    }

    static std::uint64_t eightBytesAt(const char* bytes)
    {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        return word;
    }

    // A hash of the value's units, sixteen bytes a step. Each step's product is made apart
    // from the others' and keyed by the step, so the steps overlap in the processor and
    // the same bytes at another place hash differently. The last step reads the last
    // sixteen bytes, over some the step before read: reads of a fixed size need no call.
    static std::uint32_t hashOf(Units value)
    {
        const char* bytes = reinterpret_cast<const char*>(value.data());
        const std::size_t size = value.size() * sizeof(char16_t);
        std::uint64_t h = size * 0x9E3779B97F4A7C15ull;
        std::uint64_t key = 0xA0761D6478BD642Full;
        std::uint64_t low = 0, high = 0;
        if (size >= 16) {
            for (std::size_t at = 0; size - at > 16; at += 16, key += 0x9E3779B97F4A7C15ull)
                h += foldedProduct(eightBytesAt(bytes + at) ^ key, eightBytesAt(bytes + at + 8) ^ 0xE7037ED1A0B428DBull);
            low = eightBytesAt(bytes + size - 16);
            high = eightBytesAt(bytes + size - 8);
        } else if (size >= 8) {
            low = eightBytesAt(bytes);
            high = eightBytesAt(bytes + size - 8);
        } else {
            for (std::size_t i = 0; i < value.size(); ++i)
                low |= std::uint64_t(value[i]) << (16 * i);
        }
        h += foldedProduct(low ^ key, high ^ 0xE7037ED1A0B428DBull);
        return std::uint32_t(foldedProduct(h, 0x8EBC6AF09C88C6E3ull));
    }

    // The look-up of the waiting value: appended when it is new.
    void settle()
    {
        if (!std::exchange(m_hasPending, false))
            return;
        const Slot hashBits = Slot(m_pendingHash & ~mask());
        for (std::size_t slot = m_pendingHash & mask();; slot = (slot + 1) & mask()) {
            Slot& s = m_slots[slot];
            if (!s) {
                s = slotOf(m_pendingHash, m_entries.size());
                m_hashes.push_back(m_pendingHash);
                m_entries.emplace_back(std::move(m_pending));
                return;
            }
            if ((s & ~mask()) == hashBits && m_entries[(s & mask()) - 1].units() == m_pending)
                return;
        }
    }

    // Twice the slots, each entry placed again from its hash.
    void grow()
    {
        m_slots.assign(2 * m_slots.size(), 0);
        for (std::size_t index = 0; index < m_hashes.size(); ++index) {
            std::size_t slot = m_hashes[index] & mask();
            while (m_slots[slot])
                slot = (slot + 1) & mask();
            m_slots[slot] = slotOf(m_hashes[index], index);
        }
    }

    std::vector<NSString> m_entries;
    // The hash of each entry, for growing.
    std::vector<std::uint32_t> m_hashes;
    std::vector<Slot> m_slots;
    std::u16string m_pending;
    std::uint32_t m_pendingHash = 0;
    bool m_hasPending = false;
};

// ---- The scan ------------------------------------------------------------------------------

// The prefix of the addresses a value is never reported with; few values begin with its
// first letter, so most are told by one unit.
bool hasMessageLoadPrefix(Units value)
{
    const Units prefix = kMessageLoadPrefix.units();
    return value[0] == prefix[0] && value.starts_with(prefix);
}

struct LinksAndImages {
    std::vector<NSString> links;
    std::vector<NSString> images;
};

// Each raw value of the sweep, escaped and added to the list of its kind.
class ValueGatherer final : public SweptValues {
public:
    // Pages carry a link every few hundred units and an image every few thousand; the
    // lists' tables start with room for that many, so that most pages' tables never grow.
    ValueGatherer(std::size_t textLength, SweepKernel kernel)
        : m_escaper(kernel)
        , m_links(textLength / kUnitsPerExpectedLink)
        , m_images(textLength / kUnitsPerExpectedImage)
    {
    }

    void value(bool isImage, Units raw) override
    {
        DistinctList& list = isImage ? m_images : m_links;
        std::u16string& escaped = list.next();
        if (m_escaper.escapeInto(raw, escaped) && !escaped.empty() && !hasMessageLoadPrefix(escaped))
            list.add();
    }

    LinksAndImages take() { return { m_links.take(), m_images.take() }; }

private:
    static constexpr std::size_t kUnitsPerExpectedLink = 256;
    static constexpr std::size_t kUnitsPerExpectedImage = 2048;

    ValueEscaper m_escaper;
    DistinctList m_links;
    DistinctList m_images;
};

// The links and the images of one text, each only when asked for, in one sweep.
LinksAndImages scanLinksAndImages(
    const NSString& html, bool links, bool images, SweepKernel kernel = defaultSweepKernel())
{
    ValueGatherer gatherer(html.length(), kernel);
    sweepLinksAndImages(html.units(), links, images, gatherer, kernel);
    return gatherer.take();
}

// The values of the kind the last scan was not asked for, kept for the next call on the
// same text. The text is held weakly: once it is gone, nothing kept can answer for another.
struct KeptValues {
    foundation::WeakRef<const NSString> html;
    bool isImage = false;
    std::vector<NSString> values;
};

thread_local KeptValues t_kept;

} // namespace

std::vector<NSString> urlsFromHTMLString(const NSString* html, bool isImage)
{
    return urlsFromHTMLString(html, isImage, defaultSweepKernel());
}

std::vector<NSString> urlsFromHTMLString(const NSString* html, bool isImage, SweepKernel kernel)
{
    if (!html)
        return {};
    LinksAndImages found = scanLinksAndImages(*html, !isImage, isImage, kernel);
    return isImage ? std::move(found.images) : std::move(found.links);
}

std::vector<NSString> urlsFromHTMLString(const foundation::Ref<const NSString>& html, bool isImage)
{
    KeptValues kept = std::exchange(t_kept, {});
    if (!html)
        return {};
    if (kept.isImage == isImage && kept.html.lock() == html)
        return std::move(kept.values);
    LinksAndImages found = scanLinksAndImages(*html, true, true);
    t_kept = { html, !isImage, isImage ? std::move(found.links) : std::move(found.images) };
    return isImage ? std::move(found.images) : std::move(found.links);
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
    const objc::id&, objc::SEL, foundation::Ref<const NSString> html, bool isImage)
{
    return urlsFromHTMLString(html, isImage);
}

NSString removeSomeEscapeCharsIMP(const objc::id&, objc::SEL, NSString string)
{
    return removeSomeEscapeChars(string);
}

__attribute__((constructor)) void addLinkExtractionMethods()
{
    objc::Class* responder = uikit::UIResponder::staticClass();
    objc::class_addMethod<std::vector<NSString>, foundation::Ref<const NSString>, bool>(
        responder, objc::sel_registerName(kUrlsFromHTMLStringSelector), &urlsFromHTMLStringIMP, "@@:@c");
    objc::class_addMethod<NSString, NSString>(
        responder, objc::sel_registerName(kRemoveSomeEscapeCharsSelector), &removeSomeEscapeCharsIMP, "@@:@");
}

} // namespace

} // namespace vellora::plugin
