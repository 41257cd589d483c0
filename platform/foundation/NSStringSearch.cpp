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
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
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

namespace sse2 {

using Vec = __m128i;
constexpr std::size_t kStep = 16;

inline Vec packedBytes(const char16_t* p)
{
    return _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
}
inline Vec set1(char c) { return _mm_set1_epi8(c); }
inline Vec orBytes(Vec a, Vec b) { return _mm_or_si128(a, b); }
inline Vec andBytes(Vec a, Vec b) { return _mm_and_si128(a, b); }
inline Vec equalBytes(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
inline Vec maybeOutsideASCII(Vec bytes) { return _mm_cmplt_epi8(bytes, _mm_set1_epi8(1)); }
inline unsigned laneBits(Vec m) { return unsigned(_mm_movemask_epi8(m)); }

#include "platform/foundation/NSStringSearchKernel.inc"

} // namespace sse2
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Thirty-two units a step where the processor has AVX2, chosen when the program runs.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {

using Vec = __m256i;
constexpr std::size_t kStep = 32;

// The lanes of the two 128-bit halves put back in the order of the units.
inline Vec packedBytes(const char16_t* p)
{
    const __m256i packed = _mm256_packus_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)));
    return _mm256_permute4x64_epi64(packed, 0xD8);
}
inline Vec set1(char c) { return _mm256_set1_epi8(c); }
inline Vec orBytes(Vec a, Vec b) { return _mm256_or_si256(a, b); }
inline Vec andBytes(Vec a, Vec b) { return _mm256_and_si256(a, b); }
inline Vec equalBytes(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
inline Vec maybeOutsideASCII(Vec bytes) { return _mm256_cmpgt_epi8(_mm256_set1_epi8(1), bytes); }
inline unsigned laneBits(Vec m) { return unsigned(_mm256_movemask_epi8(m)); }

#include "platform/foundation/NSStringSearchKernel.inc"

} // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Asked of the processor on the first wide search: __builtin_cpu_supports would link the
// compiler's processor probe into the library, which runs at every load of it (and a
// processor question is slow in a virtual machine). AVX2 counts where the processor has
// it and the system saves the 256-bit registers (OSXSAVE, and XCR0 with SSE and AVX state).
bool hasAVX2()
{
    static const bool s_has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX))
            return false;
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        if ((low & 0x6) != 0x6)
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
    }();
    return s_has;
}
#endif

template <class Test>
std::size_t scan(SearchKernel kernel, Units text, std::size_t from, std::size_t end, const Head& head, Test&& test)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (kernel == SearchKernel::wide && hasAVX2())
        return avx2::vectorScan(text, from, end, head, test);
#endif
#if defined(__SSE2__)
    if (kernel != SearchKernel::scalar)
        return sse2::vectorScan(text, from, end, head, test);
#else
    (void)kernel;
#endif
    return scalarScan(text, from, end, head, test);
}

bool isASCII(Units units)
{
    return std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; });
}

// A search string made ready: folded when letter case is ignored, and the head the kernels
// look for. A page is searched for the same few strings thousands of times, so each thread
// keeps the last few it made ready and finds them again by the search string.
struct PreparedSearch {
    std::u16string searchString;
    bool caseInsensitive = false;
    // What a place of the text is compared with: the search string, folded when letter case
    // is ignored.
    std::u16string compared;
    Head head;
};

PreparedSearch prepared(Units needle, bool caseInsensitive)
{
    PreparedSearch p;
    p.searchString = needle;
    p.caseInsensitive = caseInsensitive;
    if (!caseInsensitive) {
        p.compared = needle;
        p.head.first = exactly(needle[0], needle[0]);
        p.head.hasSecond = needle.size() > 1;
        if (p.head.hasSecond)
            p.head.second = exactly(needle[1], needle[1]);
        return p;
    }
    p.compared = foldedString(needle);
    p.head.foldsCase = true;
    if (isASCII(p.compared)) {
        const auto& table = asciiCandidates();
        p.head.first = table[p.compared[0]];
        p.head.hasSecond = p.compared.size() > 1;
        if (p.head.hasSecond)
            p.head.second = table[p.compared[1]];
    } else {
        // Outside ASCII only the full comparison tells; the head keeps every unit outside
        // ASCII and the ASCII letter the search string begins with, if it does.
        const char16_t firstUnit = p.compared[0];
        p.head.first = firstUnit < 0x80 ? asciiCandidates()[firstUnit] : exactly(firstUnit, firstUnit);
        p.head.first.anyOutsideASCII = true;
    }
    return p;
}

// The search string made ready, valid until this thread makes ready as many others as it
// keeps.
const PreparedSearch& preparedSearch(Units needle, bool caseInsensitive)
{
    static constexpr std::size_t kKept = 8;
    thread_local std::array<PreparedSearch, kKept> t_kept;
    thread_local std::size_t t_next = 0;
    for (const PreparedSearch& p : t_kept)
        if (p.caseInsensitive == caseInsensitive && Units(p.searchString) == needle)
            return p;
    PreparedSearch& p = t_kept[t_next++ % kKept];
    p = prepared(needle, caseInsensitive);
    return p;
}

NSRange literalSearch(Units text, const PreparedSearch& p, NSRange range, SearchKernel kernel)
{
    const Units needle = p.compared;
    const std::size_t end = range.location + range.length;
    if (needle.size() > range.length)
        return kNotFound;
    std::size_t at = scan(kernel, text, range.location, end, p.head,
        [&](std::size_t at) { return end - at >= needle.size() && text.compare(at, needle.size(), needle) == 0; });
    return at == end ? kNotFound : NSRange { at, needle.size() };
}

NSRange caseInsensitiveSearch(Units text, const PreparedSearch& p, NSRange range, SearchKernel kernel)
{
    const Units folded = p.compared;
    const std::size_t end = range.location + range.length;
    std::size_t matchEnd = NSNotFound;
    auto matchesAt = [&](std::size_t at) {
        // A match begins between two characters.
        if (at > range.location && isTrail(text[at]) && isLead(text[at - 1]))
            return false;
        matchEnd = matchEndIgnoringCaseFast(text, at, end, folded);
        return matchEnd != NSNotFound;
    };
    std::size_t at = scan(kernel, text, range.location, end, p.head, matchesAt);
    return at == end ? kNotFound : NSRange { at, matchEnd - at };
}

} // namespace

SearchKernel defaultSearchKernel()
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAVX2())
        return SearchKernel::wide;
#endif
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
    const bool caseInsensitive = mask & NSCaseInsensitiveSearch;
    const PreparedSearch& prepared = preparedSearch(searchString, caseInsensitive);
    if (caseInsensitive)
        return caseInsensitiveSearch(text, prepared, range, kernel);
    return literalSearch(text, prepared, range, kernel);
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
