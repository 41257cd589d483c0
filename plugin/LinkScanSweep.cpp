#include "plugin/LinkScanSweep.h"

#include "platform/foundation/NSString.h"
#include "platform/foundation/NSStringSearch.h"
#include "platform/foundation/PackedUnits.h"

#include <algorithm>
#include <cstddef>

namespace vellora::plugin {

namespace {


using Units = std::u16string_view;

constexpr std::size_t kChunk = 64;

// A block of chunks whose masks are made at once, then taken by both kinds.
constexpr std::size_t kBlock = 16;
struct BlockMasks {
    std::size_t base = 0;
    std::size_t chunks = 0;
    // Bit i of a chunk's entry stands for the chunk's unit i.
    std::uint64_t linkTag[kBlock]; // "<a"
    std::uint64_t imageTag[kBlock]; // "<im", as "<img" begins
    std::uint64_t linkAttribute[kBlock]; // "hr", as "href" begins
    // "sr", as "src" begins, and before "r" the units that may be a long s.
    std::uint64_t imageAttribute[kBlock];
    std::uint64_t quote[kBlock];

    std::size_t end() const { return base + chunks * kChunk; }

    // The first place of `row` at or after `from`, or end().
    std::size_t firstPlace(const std::uint64_t* row, std::size_t from) const
    {
        std::size_t chunk = 0;
        std::uint64_t places = row[0];
        if (from > base) {
            chunk = (from - base) / kChunk;
            if (chunk >= chunks)
                return end();
            places = row[chunk] & (~std::uint64_t(0) << ((from - base) % kChunk));
        }
        while (!places) {
            if (++chunk == chunks)
                return end();
            places = row[chunk];
        }
        return base + chunk * kChunk + std::size_t(__builtin_ctzll(places));
    }
};

constexpr char16_t kLongS = 0x017F;

// `unit` is the ASCII letter `lower` in either case.
inline bool isLetter(char16_t unit, char16_t lower)
{
    return char16_t(unit | 0x20) == lower;
}

inline bool isSpace(char16_t unit)
{
    if (unit < 0x80)
        return unit == u' ' || (unit >= 0x09 && unit <= 0x0D);
    return foundation::isWhitespaceOrNewline(unit);
}

inline bool isQuote(char16_t unit)
{
    return unit == u'"' || unit == u'\'';
}

// ---- Kernels ------------------------------------------------------------------------------

// The masks of the block's chunk `chunk`, one unit at a time; the chunk ends early at the end
// of the text.
void scalarChunkMasks(Units text, BlockMasks& masks, std::size_t chunk)
{
    const std::size_t base = masks.base + chunk * kChunk;
    const std::size_t count = std::min(kChunk, text.size() - base);
    masks.linkTag[chunk] = masks.imageTag[chunk] = masks.linkAttribute[chunk] = masks.imageAttribute[chunk]
        = masks.quote[chunk] = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t unit = text[base + i];
        const char16_t next = base + i + 1 < text.size() ? text[base + i + 1] : 0;
        const char16_t afterNext = base + i + 2 < text.size() ? text[base + i + 2] : 0;
        const std::uint64_t bit = std::uint64_t(1) << i;
        if (unit == u'<' && isLetter(next, u'a'))
            masks.linkTag[chunk] |= bit;
        if (unit == u'<' && isLetter(next, u'i') && isLetter(afterNext, u'm'))
            masks.imageTag[chunk] |= bit;
        if (isLetter(unit, u'h') && isLetter(next, u'r'))
            masks.linkAttribute[chunk] |= bit;
        if ((isLetter(unit, u's') || unit == kLongS) && isLetter(next, u'r'))
            masks.imageAttribute[chunk] |= bit;
        if (isQuote(unit))
            masks.quote[chunk] |= bit;
    }
}

#if defined(__SSE2__)
namespace sse2 {
using namespace foundation::packedunits::sse2;
#include "plugin/LinkScanSweepKernel.inc"
} // namespace sse2
#endif

#if defined(__x86_64__) && defined(__GNUC__)
FOUNDATION_TARGET_BEGIN("avx2")
namespace avx2 {
using namespace foundation::packedunits::avx2;
#include "plugin/LinkScanSweepKernel.inc"
} // namespace avx2
FOUNDATION_TARGET_END

FOUNDATION_TARGET_BEGIN("avx512bw")
namespace avx512 {
using namespace foundation::packedunits::avx512;
#include "plugin/LinkScanSweepKernel.inc"
} // namespace avx512
FOUNDATION_TARGET_END

using foundation::packedunits::hasAVX2;
using foundation::packedunits::hasAVX512;
#endif

// The masks of the block's first `chunks` chunks, the two units after them within the text.
void vectorChunkMasks(SweepKernel kernel, Units text, BlockMasks& masks, std::size_t chunks)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (kernel == SweepKernel::widest && hasAVX512())
        return avx512::chunkMasks(text.data() + masks.base, chunks, masks);
    if (kernel <= SweepKernel::wide && hasAVX2())
        return avx2::chunkMasks(text.data() + masks.base, chunks, masks);
#endif
#if defined(__SSE2__)
    if (kernel != SweepKernel::scalar)
        return sse2::chunkMasks(text.data() + masks.base, chunks, masks);
#else
    (void)kernel;
#endif
    for (std::size_t chunk = 0; chunk < chunks; ++chunk)
        scalarChunkMasks(text, masks, chunk);
}

// ---- One kind's passes --------------------------------------------------------------------

template <bool isImage>
class KindSweep {
public:
    KindSweep(Units text, bool wanted)
        : m_text(text)
        , m_step(wanted ? Step::tag : Step::done)
    {
    }

    bool done() const { return m_step == Step::done; }

    // Takes the steps whose places lie in the block.
    void take(const BlockMasks& masks, SweptValues& values)
    {
        while (m_step != Step::done) {
            const std::size_t at = masks.firstPlace(rowOf(masks), m_from);
            if (at == masks.end())
                return;
            switch (m_step) {
            case Step::tag:
                // The attribute string is looked for from the tag string on.
                m_step = isTagAt(at) ? Step::attribute : Step::tag;
                m_from = m_step == Step::tag ? at + 1 : at;
                break;
            case Step::attribute:
                m_step = isAttributeAt(at) ? Step::openingQuote : Step::attribute;
                m_from = m_step == Step::attribute ? at + 1 : at;
                break;
            case Step::openingQuote:
                // Past the quote and the white space after it; the value may begin with a
                // quote, and is then empty.
                m_valueStart = at + 1;
                while (m_valueStart < m_text.size() && isSpace(m_text[m_valueStart]))
                    ++m_valueStart;
                m_from = m_valueStart;
                m_step = m_valueStart == m_text.size() ? Step::done : Step::closingQuote;
                break;
            case Step::closingQuote:
                if (at > m_valueStart)
                    values.value(isImage, m_text.substr(m_valueStart, at - m_valueStart));
                // The next pass starts at this quote.
                m_from = at;
                m_step = Step::tag;
                break;
            case Step::done:
                break;
            }
        }
    }

    // At the end of the text: a value without its closing quote runs to the end.
    void finish(SweptValues& values)
    {
        if (m_step == Step::closingQuote && m_valueStart < m_text.size())
            values.value(isImage, m_text.substr(m_valueStart));
        m_step = Step::done;
    }

private:
    enum class Step { tag, attribute, openingQuote, closingQuote, done };

    const std::uint64_t* rowOf(const BlockMasks& masks) const
    {
        switch (m_step) {
        case Step::tag:
            return isImage ? masks.imageTag : masks.linkTag;
        case Step::attribute:
            return isImage ? masks.imageAttribute : masks.linkAttribute;
        default:
            return masks.quote;
        }
    }

    // The rest of the string beyond the two characters the masks found, `at` + 2 on.
    bool hasLettersAt(std::size_t at, std::u16string_view lower) const
    {
        if (m_text.size() - at < lower.size())
            return false;
        for (std::size_t k = 0; k < lower.size(); ++k)
            if (!isLetter(m_text[at + k], lower[k]))
                return false;
        return true;
    }

    // "<a" is all in the mask; "<img" needs its "g".
    bool isTagAt(std::size_t at) const { return !isImage || hasLettersAt(at + 3, u"g"); }

    // "href" needs its "ef"; "src" its "c", and its "s" told apart from the other units that
    // pack as a long s does.
    bool isAttributeAt(std::size_t at) const
    {
        if (!isImage)
            return hasLettersAt(at + 2, u"ef");
        return (isLetter(m_text[at], u's') || m_text[at] == kLongS) && hasLettersAt(at + 2, u"c");
    }

    Units m_text;
    Step m_step;
    // Where the next step looks from.
    std::size_t m_from = 0;
    std::size_t m_valueStart = 0;
};

} // namespace

SweepKernel defaultSweepKernel()
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAVX512())
        return SweepKernel::widest;
#endif
    switch (foundation::defaultSearchKernel()) {
    case foundation::SearchKernel::wide:
        return SweepKernel::wide;
    case foundation::SearchKernel::vector:
        return SweepKernel::vector;
    case foundation::SearchKernel::scalar:
        break;
    }
    return SweepKernel::scalar;
}

void sweepLinksAndImages(Units text, bool links, bool images, SweptValues& values, SweepKernel kernel)
{
    KindSweep<false> linkSweep(text, links);
    KindSweep<true> imageSweep(text, images);
    // Whole chunks with the two units after them in the text go to the vector kernels.
    const std::size_t vectorChunks = text.size() < 2 ? 0 : (text.size() - 2) / kChunk;
    BlockMasks block;
    for (; block.base < text.size() && !(linkSweep.done() && imageSweep.done()); block.base += kBlock * kChunk) {
        const std::size_t first = block.base / kChunk;
        block.chunks = std::min(kBlock, (text.size() - block.base + kChunk - 1) / kChunk);
        const std::size_t vectorMade = std::min(block.chunks, vectorChunks > first ? vectorChunks - first : 0);
        vectorChunkMasks(kernel, text, block, vectorMade);
        for (std::size_t chunk = vectorMade; chunk < block.chunks; ++chunk)
            scalarChunkMasks(text, block, chunk);
        linkSweep.take(block, values);
        imageSweep.take(block, values);
    }
    linkSweep.finish(values);
    imageSweep.finish(values);
}

} // namespace vellora::plugin
