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
std::size_t matchEndIgnoringCase(Units text, std::size_t at, std::size_t end, Units folded, std::size_t k = 0)
{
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

// The same, its ASCII part compared in line: pages are mostly ASCII.
inline std::size_t matchEndIgnoringCaseFast(Units text, std::size_t at, std::size_t end, Units folded)
{
    std::size_t k = 0;
    for (; k < folded.size() && at < end && text[at] < 0x80; ++k, ++at) {
        if (lowerASCII(text[at]) != folded[k])
            return NSNotFound;
    }
    return k == folded.size() ? at : matchEndIgnoringCase(text, at, end, folded, k);
}

// ---- The units a search string's first characters may stand as ----------------------------

// One character of a search string: a unit of the text may stand for it when `unit |
// caseBit == lower`, when it is `extra` (the one character outside ASCII whose folding
// begins with it: the Kelvin sign for "k"), or, for a character that has several such
// ("ſ", "ß" and more for "s"), when it lies outside ASCII at all. The full comparison
// then tells.
struct Candidates {
    char16_t lower = 0;
    char16_t caseBit = 0;
    char16_t extra = 0;
    bool anyOutsideASCII = false;

    bool admits(char16_t unit) const
    {
        return char16_t(unit | caseBit) == lower || unit == extra || (anyOutsideASCII && unit >= 0x80);
    }
};

Candidates exactly(char16_t unit, char16_t orUnit)
{
    return { unit, 0, orUnit, false };
}

// The candidates of every ASCII character as a folded search string holds it, built once
// from ICU's case folding of every character that folding changes.
const std::array<Candidates, 128>& asciiCandidates()
{
    static const std::array<Candidates, 128> s_table = [] {
        std::array<Candidates, 128> table;
        std::array<int, 128> extras {};
        for (char16_t c = 0; c < 128; ++c)
            table[c] = { c, char16_t(c >= u'a' && c <= u'z' ? 0x20 : 0), c, false };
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
                candidates.extra = c <= 0xFFFF ? char16_t(c) : char16_t(U16_LEAD(c));
                candidates.anyOutsideASCII = ++extras[folded.units[0]] > 1;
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
// The byte a unit becomes when sixteen units are packed into sixteen bytes with unsigned
// saturation of the signed units: itself up to 0xFF, 0xFF up to 0x7FFF, 0 above. A unit
// outside ASCII always gives a byte that is 0 or has its high bit set.
constexpr char packedByte(char16_t unit)
{
    return char(unit <= 0xFF ? unit : unit <= 0x7FFF ? 0xFF : 0);
}

inline __m128i packedBytes(const char16_t* p)
{
    return _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
}

// The candidates as a test of packed bytes: it admits every unit the candidates admit, and
// some more (units that share a byte), which the full comparison then refuses.
struct CandidateBytes {
    __m128i lower, caseBit, extra, outside;

    explicit CandidateBytes(const Candidates& c)
        : lower(_mm_set1_epi8(packedByte(c.lower)))
        , caseBit(_mm_set1_epi8(char(c.caseBit)))
        , extra(_mm_set1_epi8(packedByte(c.extra)))
        , outside(_mm_set1_epi8(char(c.anyOutsideASCII || (c.extra >= 0x80 && c.extra != c.lower) ? -1 : 0)))
    {
    }

    // 0xFF in each lane the candidates may admit; `maybeOutside` holds 0xFF in each lane
    // whose unit may lie outside ASCII.
    // An exact character is one unit, or two with `extra`; any other one has its extra
    // outside ASCII, where `outside` admits it.
    template <bool exact>
    __m128i admitted(__m128i bytes, __m128i maybeOutside) const
    {
        if constexpr (exact)
            return _mm_or_si128(_mm_cmpeq_epi8(bytes, lower), _mm_cmpeq_epi8(bytes, extra));
        const __m128i m = _mm_cmpeq_epi8(_mm_or_si128(bytes, caseBit), lower);
        return _mm_or_si128(m, _mm_and_si128(maybeOutside, outside));
    }
};

inline __m128i maybeOutsideASCII(__m128i bytes)
{
    return _mm_cmplt_epi8(bytes, _mm_set1_epi8(1));
}

// What a head admits of sixteen places at once, `bytes` packed from them and `next` from
// the units after each. Templated on what the characters need, so that a search for "<a"
// costs a few instructions a step.
template <bool hasSecond, bool exactFirst, bool plainSecond>
struct HeadBytes {
    CandidateBytes first, second;
    __m128i secondInFirst;

    explicit HeadBytes(const Head& head)
        : first(head.first)
        , second(head.second)
        // A unit outside ASCII that stands for the first character may hold the second as well.
        , secondInFirst(head.foldsCase ? first.outside : _mm_setzero_si128())
    {
    }

    unsigned admitted(const char16_t* p) const
    {
        const __m128i bytes = packedBytes(p);
        const __m128i outside = exactFirst ? _mm_setzero_si128() : maybeOutsideASCII(bytes);
        __m128i m = first.admitted<exactFirst>(bytes, outside);
        if constexpr (hasSecond) {
            const __m128i next = packedBytes(p + 1);
            __m128i s = plainSecond ? _mm_cmpeq_epi8(_mm_or_si128(next, second.caseBit), second.lower)
                                    : second.admitted<false>(next, maybeOutsideASCII(next));
            if constexpr (!exactFirst)
                s = _mm_or_si128(s, _mm_and_si128(outside, secondInFirst));
            m = _mm_and_si128(m, s);
        }
        return unsigned(_mm_movemask_epi8(m));
    }
};

// Sixteen places a step, each tested for the first character and, at the next unit, for
// the second.
template <bool hasSecond, bool exactFirst, bool plainSecond, class Test>
std::size_t vectorScanOf(Units text, std::size_t from, std::size_t end, const Head& head, Test&& test)
{
    const HeadBytes<hasSecond, exactFirst, plainSecond> lanes(head);
    const std::size_t reach = hasSecond ? 17 : 16;
    const char16_t* base = text.data();
    std::size_t at = from;
    for (; end - at >= reach; at += 16) {
        for (unsigned bits = lanes.admitted(base + at); bits; bits &= bits - 1) {
            const std::size_t place = at + unsigned(__builtin_ctz(bits));
            if (test(place))
                return place;
        }
    }
    return scalarScan(text, at, end, head, test);
}

template <class Test>
std::size_t vectorScan(Units text, std::size_t from, std::size_t end, const Head& head, Test&& test)
{
    auto plain = [](const Candidates& c) { return !c.anyOutsideASCII && (c.extra == c.lower || c.extra < 0x80); };
    // The case tables give letters their extras outside ASCII only, so every head the
    // searches build is either exact or has its extra outside ASCII.
    const bool exactFirst = head.first.caseBit == 0 && plain(head.first);
    // A plain second character has no other unit that stands for it.
    const bool plainSecond = plain(head.second) && head.second.extra == head.second.lower;
    if (!head.hasSecond)
        return exactFirst ? vectorScanOf<false, true, true>(text, from, end, head, test)
                          : vectorScanOf<false, false, true>(text, from, end, head, test);
    if (exactFirst)
        return plainSecond ? vectorScanOf<true, true, true>(text, from, end, head, test)
                           : vectorScanOf<true, true, false>(text, from, end, head, test);
    return plainSecond ? vectorScanOf<true, false, true>(text, from, end, head, test)
                       : vectorScanOf<true, false, false>(text, from, end, head, test);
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
    head.first = exactly(needle[0], needle[0]);
    head.hasSecond = needle.size() > 1;
    if (head.hasSecond)
        head.second = exactly(needle[1], needle[1]);
    std::size_t at = scan(kernel, text, range.location, end, head,
        [&](std::size_t at) { return end - at >= needle.size() && text.compare(at, needle.size(), needle) == 0; });
    return at == end ? kNotFound : NSRange { at, needle.size() };
}

NSRange caseInsensitiveSearch(Units text, Units needle, NSRange range, SearchKernel kernel)
{
    // The short ASCII search strings a page is searched for fold without ICU or the heap.
    std::array<char16_t, 32> asciiFolded;
    std::u16string longFolded;
    Units folded;
    bool asciiOnly = isASCII(needle);
    if (asciiOnly && needle.size() <= asciiFolded.size()) {
        std::transform(needle.begin(), needle.end(), asciiFolded.begin(), lowerASCII);
        folded = Units(asciiFolded.data(), needle.size());
    } else {
        longFolded = foldedString(needle);
        folded = longFolded;
        asciiOnly = isASCII(folded);
    }
    const std::size_t end = range.location + range.length;
    std::size_t matchEnd = NSNotFound;
    auto matchesAt = [&](std::size_t at) {
        // A match begins between two characters.
        if (at > range.location && isTrail(text[at]) && isLead(text[at - 1]))
            return false;
        matchEnd = matchEndIgnoringCaseFast(text, at, end, folded);
        return matchEnd != NSNotFound;
    };

    Head head;
    head.foldsCase = true;
    if (asciiOnly) {
        const auto& table = asciiCandidates();
        head.first = table[folded[0]];
        head.hasSecond = folded.size() > 1;
        if (head.hasSecond)
            head.second = table[folded[1]];
    } else {
        // Outside ASCII only the full comparison tells; the head keeps every unit outside
        // ASCII and the ASCII letter the search string begins with, if it does.
        head.first = folded[0] < 0x80 ? asciiCandidates()[folded[0]] : exactly(folded[0], folded[0]);
        head.first.anyOutsideASCII = true;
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

    // One or two characters of the BMP, neither a surrogate: each unit compared with both.
    const bool oneOrTwoUnits = members.size() <= 2
        && std::all_of(members.begin(), members.end(), [](char32_t c) { return c <= 0xFFFF && (c < 0xD800 || c > 0xDFFF); });
    if (oneOrTwoUnits) {
        Head head;
        head.first = exactly(char16_t(members.front()), char16_t(members.back()));
        std::size_t at = scan(kernel, text, range.location, end, head, [&](std::size_t at) { return head.first.admits(text[at]); });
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
