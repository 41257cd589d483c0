#include "platform/foundation/NSStringSearch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace foundation {

namespace {

using Units = std::u16string_view;

constexpr NSRange kNotFound { NSNotFound, 0 };

NSRange clampedToText(NSRange range, std::size_t size)
{
    std::size_t location = std::min(range.location, size);
    return { location, std::min(range.length, size - location) };
}

inline char16_t lowerASCII(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? char16_t(unit | 0x20) : unit;
}

inline bool isLead(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

inline bool isTrail(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// ---- Case folding -------------------------------------------------------------------------

// The full case folding of one code point: at most three code points, never empty.
struct Folded {
    std::array<char16_t, 8> units;
    std::int32_t length = 0;
};

void foldCodePoint(UChar32 c, Folded& folded)
{
    if (c < 0x80) {
        folded.units[0] = lowerASCII(char16_t(c));
        folded.length = 1;
        return;
    }
    UChar source[2];
    std::int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, c);
    if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) {
        std::copy(source, source + sourceLength, folded.units.begin());
        folded.length = sourceLength;
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    folded.length = u_strFoldCase(reinterpret_cast<UChar*>(folded.units.data()), std::int32_t(folded.units.size()),
        source, sourceLength, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status) || folded.length <= 0) {
        std::copy(source, source + sourceLength, folded.units.begin());
        folded.length = sourceLength;
    }
}

std::u16string foldedString(Units units)
{
    std::u16string result;
    result.reserve(units.size());
    Folded folded;
    for (std::size_t i = 0; i < units.size();) {
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        foldCodePoint(c, folded);
        result.append(folded.units.data(), std::size_t(folded.length));
    }
    return result;
}

// Where a match of the folded search string that begins at `at` ends, or NSNotFound: the
// text's characters are folded one by one and must give the search string exactly, ending
// between two characters at or before `end`.
std::size_t matchEndIgnoringCase(Units text, std::size_t at, std::size_t end, Units folded)
{
    std::size_t k = 0;
    Folded unitFold;
    while (k < folded.size()) {
        if (at >= end)
            return NSNotFound;
        if (text[at] < 0x80) {
            if (lowerASCII(text[at]) != folded[k])
                return NSNotFound;
            ++at;
            ++k;
            continue;
        }
        UChar32 c;
        U16_NEXT(text.data(), at, end, c);
        foldCodePoint(c, unitFold);
        const std::size_t length = std::size_t(unitFold.length);
        if (length > folded.size() - k || !std::equal(unitFold.units.begin(), unitFold.units.begin() + length, folded.begin() + k))
            return NSNotFound;
        k += length;
    }
    return at;
}

// ---- The units a search string's first characters may stand as ----------------------------

// One character of a search string: a unit of the text may stand for it when `unit |
// caseBit == lower`, or when it is one of `extras` (the characters outside ASCII whose
// folding begins with it: "ſ" and "ß" for "s", the Kelvin sign for "k"). When there are
// more extras than fit, every unit outside ASCII may.
struct Candidates {
    char16_t lower = 0;
    char16_t caseBit = 0;
    std::uint8_t extraCount = 0;
    bool anyOutsideASCII = false;
    std::array<char16_t, 8> extras {};

    bool admits(char16_t unit) const
    {
        if (char16_t(unit | caseBit) == lower || (anyOutsideASCII && unit >= 0x80))
            return true;
        return std::find(extras.begin(), extras.begin() + extraCount, unit) != extras.begin() + extraCount;
    }
};

Candidates exactly(char16_t unit)
{
    Candidates c;
    c.lower = unit;
    return c;
}

// The candidates of every ASCII character as a folded search string holds it, built once
// from ICU's case folding of every character that folding changes.
const std::array<Candidates, 128>& asciiCandidates()
{
    static const std::array<Candidates, 128> s_table = [] {
        std::array<Candidates, 128> table;
        for (char16_t c = 0; c < 128; ++c) {
            table[c].lower = c;
            table[c].caseBit = c >= u'a' && c <= u'z' ? 0x20 : 0;
        }
        UErrorCode status = U_ZERO_ERROR;
        USet* changing = uset_openEmpty();
        uset_applyIntPropertyValue(changing, UCHAR_CHANGES_WHEN_CASEFOLDED, 1, &status);
        Folded folded;
        for (std::int32_t item = 0; U_SUCCESS(status) && item < uset_getItemCount(changing); ++item) {
            UChar32 first = 0, last = 0;
            UErrorCode itemStatus = U_ZERO_ERROR;
            if (uset_getItem(changing, item, &first, &last, nullptr, 0, &itemStatus) != 0)
                continue;
            for (UChar32 c = std::max<UChar32>(first, 0x80); c <= last; ++c) {
                foldCodePoint(c, folded);
                if (folded.units[0] >= 0x80)
                    continue;
                Candidates& candidates = table[folded.units[0]];
                const char16_t unit = c <= 0xFFFF ? char16_t(c) : char16_t(U16_LEAD(c));
                if (candidates.extraCount < candidates.extras.size())
                    candidates.extras[candidates.extraCount++] = unit;
                else
                    candidates.anyOutsideASCII = true;
            }
        }
        uset_close(changing);
        return table;
    }();
    return s_table;
}

// What a search looks for at each place of the text: its first character, and, when it has
// more, its second one at the next unit. A text unit outside ASCII that stands for the
// first character may hold the second one in its folding as well ("ß" for "ss").
struct Head {
    Candidates first;
    Candidates second;
    bool hasSecond = false;
    bool foldsCase = false;

    bool admitsAt(Units text, std::size_t at, std::size_t end) const
    {
        if (!first.admits(text[at]))
            return false;
        if (!hasSecond || (foldsCase && text[at] >= 0x80))
            return true;
        return at + 1 < end && second.admits(text[at + 1]);
    }
};

// ---- Kernels ------------------------------------------------------------------------------

// Calls `test(at)` for each place of [from, end) the head admits, in order, until it
// answers true; answers where that was, or `end`.
template <class Test>
std::size_t scalarScan(Units text, std::size_t from, std::size_t end, const Head& head, Test&& test)
{
    for (std::size_t at = from; at < end; ++at)
        if (head.admitsAt(text, at, end) && test(at))
            return at;
    return end;
}

#if defined(__SSE2__)
struct CandidateLanes {
    __m128i lower, caseBit;
    std::array<__m128i, 8> extras;
    int extraCount;
    bool anyOutsideASCII;

    explicit CandidateLanes(const Candidates& c)
        : lower(_mm_set1_epi16(short(c.lower)))
        , caseBit(_mm_set1_epi16(short(c.caseBit)))
        , extraCount(c.extraCount)
        , anyOutsideASCII(c.anyOutsideASCII)
    {
        for (int i = 0; i < extraCount; ++i)
            extras[std::size_t(i)] = _mm_set1_epi16(short(c.extras[std::size_t(i)]));
    }
};

// 0xFFFF in each lane whose unit lies outside ASCII.
inline __m128i outsideASCII(__m128i v)
{
    return _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(short(0xFF80))), _mm_setzero_si128()),
        _mm_set1_epi16(-1));
}

// 0xFFFF in each lane whose unit the candidates admit.
inline __m128i admitted(const CandidateLanes& c, __m128i v)
{
    __m128i m = _mm_cmpeq_epi16(_mm_or_si128(v, c.caseBit), c.lower);
    for (int i = 0; i < c.extraCount; ++i)
        m = _mm_or_si128(m, _mm_cmpeq_epi16(v, c.extras[std::size_t(i)]));
    if (c.anyOutsideASCII)
        m = _mm_or_si128(m, outsideASCII(v));
    return m;
}

template <class Test>
std::size_t vectorScan(Units text, std::size_t from, std::size_t end, const Head& head, Test&& test)
{
    const CandidateLanes first(head.first);
    const CandidateLanes second(head.second);
    const std::size_t reach = head.hasSecond ? 9 : 8;
    const char16_t* base = text.data();
    std::size_t at = from;
    for (; end - at >= reach; at += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
        __m128i m = admitted(first, v);
        if (head.hasSecond) {
            __m128i next = admitted(second, _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + 1)));
            if (head.foldsCase)
                next = _mm_or_si128(next, outsideASCII(v));
            m = _mm_and_si128(m, next);
        }
        // Two bits a lane.
        for (unsigned bits = unsigned(_mm_movemask_epi8(m)); bits;) {
            const unsigned lane = unsigned(__builtin_ctz(bits)) >> 1;
            bits &= ~(3u << (2 * lane));
            if (test(at + lane))
                return at + lane;
        }
    }
    return scalarScan(text, at, end, head, test);
}
#endif

template <class Test>
std::size_t scan(SearchKernel kernel, Units text, std::size_t from, std::size_t end, const Head& head, Test&& test)
{
#if defined(__SSE2__)
    if (kernel == SearchKernel::vector)
        return vectorScan(text, from, end, head, test);
#else
    (void)kernel;
#endif
    return scalarScan(text, from, end, head, test);
}

bool isASCII(Units units)
{
    return std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; });
}

NSRange literalSearch(Units text, Units needle, NSRange range, SearchKernel kernel)
{
    const std::size_t end = range.location + range.length;
    if (needle.size() > range.length)
        return kNotFound;
    Head head;
    head.first = exactly(needle[0]);
    head.hasSecond = needle.size() > 1;
    if (head.hasSecond)
        head.second = exactly(needle[1]);
    std::size_t at = scan(kernel, text, range.location, end, head,
        [&](std::size_t at) { return end - at >= needle.size() && text.compare(at, needle.size(), needle) == 0; });
    return at == end ? kNotFound : NSRange { at, needle.size() };
}

NSRange caseInsensitiveSearch(Units text, Units needle, NSRange range, SearchKernel kernel)
{
    const std::u16string folded = foldedString(needle);
    const std::size_t end = range.location + range.length;
    std::size_t matchEnd = NSNotFound;
    auto matchesAt = [&](std::size_t at) {
        // A match begins between two characters.
        if (at > range.location && isTrail(text[at]) && isLead(text[at - 1]))
            return false;
        matchEnd = matchEndIgnoringCase(text, at, end, folded);
        return matchEnd != NSNotFound;
    };

    Head head;
    head.foldsCase = true;
    if (isASCII(folded)) {
        const auto& table = asciiCandidates();
        head.first = table[folded[0]];
        head.hasSecond = folded.size() > 1;
        if (head.hasSecond)
            head.second = table[folded[1]];
    } else {
        // Outside ASCII only the full comparison tells; the head keeps every unit outside
        // ASCII and the ASCII letter the search string begins with, if it does.
        head.first = folded[0] < 0x80 ? asciiCandidates()[folded[0]] : exactly(0xFFFF);
        head.first.anyOutsideASCII = true;
        kernel = SearchKernel::scalar;
    }
    std::size_t at = scan(kernel, text, range.location, end, head, matchesAt);
    return at == end ? kNotFound : NSRange { at, matchEnd - at };
}

} // namespace

SearchKernel defaultSearchKernel()
{
#if defined(__SSE2__)
    return SearchKernel::vector;
#else
    return SearchKernel::scalar;
#endif
}

NSRange rangeOfStringInText(
    Units text, Units searchString, NSStringCompareOptions mask, NSRange searchRange, SearchKernel kernel)
{
    const NSRange range = clampedToText(searchRange, text.size());
    if (searchString.empty() || range.length == 0)
        return kNotFound;
    if (mask & NSCaseInsensitiveSearch)
        return caseInsensitiveSearch(text, searchString, range, kernel);
    return literalSearch(text, searchString, range, kernel);
}

NSRange rangeOfCharacterFromSetInText(Units text, const NSCharacterSet& set, NSRange searchRange, SearchKernel kernel)
{
    const NSRange range = clampedToText(searchRange, text.size());
    const std::size_t end = range.location + range.length;
    const auto& members = set.members();
    if (members.empty() || range.length == 0)
        return kNotFound;

    // A few characters of the BMP, none a surrogate: each unit compared with each of them.
    const bool fewUnits = members.size() <= 1 + Candidates {}.extras.size()
        && std::all_of(members.begin(), members.end(), [](char32_t c) { return c <= 0xFFFF && (c < 0xD800 || c > 0xDFFF); });
    if (fewUnits) {
        Head head;
        head.first = exactly(char16_t(members[0]));
        for (std::size_t i = 1; i < members.size(); ++i)
            head.first.extras[head.first.extraCount++] = char16_t(members[i]);
        std::size_t at = scan(kernel, text, range.location, end, head, [](std::size_t) { return true; });
        return at == end ? kNotFound : NSRange { at, 1 };
    }

    for (std::size_t at = range.location; at < end;) {
        const std::size_t start = at;
        UChar32 c;
        U16_NEXT(text.data(), at, end, c);
        if (set.longCharacterIsMember(char32_t(c)))
            return { start, at - start };
    }
    return kNotFound;
}

} // namespace foundation
