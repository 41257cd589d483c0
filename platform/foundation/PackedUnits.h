#pragma once

// Code units packed into bytes for the vector searches over text: sixteen units a step
// with SSE2 (namespace sse2), thirty-two with AVX2 (namespace avx2, for code compiled for
// AVX2 and run only where hasAVX2() says the processor has it), sixty-four with AVX-512
// (namespace avx512, likewise with hasAVX512(); its comparisons give bit masks, which
// andBytes, orBytes and laneBits take as they are). Packing keeps a unit up to
// 0xFF as its byte, turns units up to 0x7FFF into 0xFF and those above into 0: a byte equal
// to an ASCII character comes only from that character, and a unit outside ASCII always
// gives a byte that is 0 or has its high bit set.
//
// A kernel is written once over Vec, kStep, packedBytes, set1, orBytes, andBytes,
// equalBytes and laneBits, and included in a namespace that takes these names from one of
// them (`using namespace`), between FOUNDATION_TARGET_BEGIN("avx2") (or "avx512bw") and
// FOUNDATION_TARGET_END for the wider ones.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
// GCC 12 takes the AVX-512 header's own undefined vectors for uninitialised values (clang
// has no such warning, nor its name).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace foundation::packedunits {

#if defined(__SSE2__)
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
inline unsigned laneBits(Vec m) { return unsigned(_mm_movemask_epi8(m)); }

} // namespace sse2
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The functions defined between these two are compiled for the instruction set named.
#define FOUNDATION_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define FOUNDATION_TARGET_BEGIN(isa) FOUNDATION_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define FOUNDATION_TARGET_END FOUNDATION_PRAGMA(clang attribute pop)
#else
#define FOUNDATION_TARGET_BEGIN(isa) FOUNDATION_PRAGMA(GCC push_options) FOUNDATION_PRAGMA(GCC target(isa))
#define FOUNDATION_TARGET_END FOUNDATION_PRAGMA(GCC pop_options)
#endif

FOUNDATION_TARGET_BEGIN("avx2")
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
inline unsigned laneBits(Vec m) { return unsigned(_mm256_movemask_epi8(m)); }

} // namespace avx2
FOUNDATION_TARGET_END

FOUNDATION_TARGET_BEGIN("avx512bw")
namespace avx512 {

using Vec = __m512i;
constexpr std::size_t kStep = 64;

// The lanes of the four 128-bit quarters put back in the order of the units.
inline Vec packedBytes(const char16_t* p)
{
    const __m512i packed = _mm512_packus_epi16(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 32));
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed);
}
// The first `count` units from `p` (all 64 when there are as many), zeros after them; no
// unit past them is read.
inline Vec packedBytes(const char16_t* p, std::size_t count)
{
    const __mmask64 read = count >= 64 ? ~__mmask64(0) : (__mmask64(1) << count) - 1;
    const __m512i packed = _mm512_packus_epi16(
        _mm512_maskz_loadu_epi16(__mmask32(read), p), _mm512_maskz_loadu_epi16(__mmask32(read >> 32), p + 32));
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed);
}
inline Vec set1(char c) { return _mm512_set1_epi8(c); }
inline Vec orBytes(Vec a, Vec b) { return _mm512_or_si512(a, b); }
inline __mmask64 orBytes(__mmask64 a, __mmask64 b) { return a | b; }
inline __mmask64 andBytes(__mmask64 a, __mmask64 b) { return a & b; }
inline __mmask64 equalBytes(Vec a, Vec b) { return _mm512_cmpeq_epi8_mask(a, b); }
inline std::uint64_t laneBits(__mmask64 m) { return m; }

} // namespace avx512
FOUNDATION_TARGET_END

// Asked of the processor on the first wide search: __builtin_cpu_supports would link the
// compiler's processor probe into the library, which runs at every load of it (and a
// processor question is slow in a virtual machine). A width counts where the processor
// has it and the system saves its registers (OSXSAVE, and those state bits of XCR0).
inline bool processorHas(unsigned savedStateBits, unsigned leaf7Bits)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX))
        return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & savedStateBits) != savedStateBits)
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & leaf7Bits) == leaf7Bits;
}

// SSE and AVX state.
inline bool hasAVX2()
{
    static const bool s_has = processorHas(0x6, bit_AVX2);
    return s_has;
}

// SSE, AVX, the opmask registers and the upper halves and upper sixteen ZMM registers.
inline bool hasAVX512()
{
    static const bool s_has = processorHas(0xE6, bit_AVX512F | bit_AVX512BW);
    return s_has;
}
#endif

} // namespace foundation::packedunits
