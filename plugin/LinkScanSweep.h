#pragma once

// The forward sweep of the link scan: one reading of an HTML text that finds the raw values
// of its links ("href" after "<a") and of its images ("src" after "<img") together.
//
// Each kind goes pass by pass exactly as a scan of that kind alone goes: to its tag string,
// to its attribute string, to the next quote (double quote or apostrophe), past it and the
// white space after it, and up to the next quote, or to the end of the text when there is
// none; the units read on the way are the value, when there are any. The next pass starts
// at the quote that ended the value. The two kinds never wait for each other: a quote one
// kind takes to open a value may close a value of the other.
//
// Tag and attribute strings match ignoring letter case as NSString's case-insensitive
// search matches them: an ASCII letter in either case, and for the "s" of "src" also
// U+017F (long s), the one character outside ASCII whose case folding is a letter, or a run
// of letters, of these strings.
//
// The text is read 64 units at a time into bit masks of the places where a step of either
// kind may stop (the link tag string, the image tag string's first three characters, an
// attribute string's first two, the quotes); each kind takes from them the places its next
// step needs, in order. Three characters of "<img" keep the image kind from stopping at
// every "<i>" of a page's italics.

#include <cstdint>
#include <string_view>

namespace vellora::plugin {

// How the masks are made: 64 units a step where the processor has AVX-512 (widest), then as
// the foundation's searches make theirs, 32 with AVX2 (wide), 16 with SSE2 (vector), one at
// a time otherwise. A kernel the processor lacks gives way to the next narrower one. All
// give the same values; tests run each.
enum class SweepKernel { widest, wide, vector, scalar };

// The widest kernel this processor runs.
SweepKernel defaultSweepKernel();

// Receives the raw values of a sweep: not empty, each kind in the order of the text.
class SweptValues {
public:
    virtual void value(bool isImage, std::u16string_view raw) = 0;

protected:
    ~SweptValues() = default;
};

// Sweeps `text` for the links when `links` is set and for the images when `images` is set.
void sweepLinksAndImages(std::u16string_view text, bool links, bool images, SweptValues& values,
    SweepKernel kernel = defaultSweepKernel());

} // namespace vellora::plugin
