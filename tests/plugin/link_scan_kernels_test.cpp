// The link scan compiled in, so that each kernel (LinkScanSweep.h) sweeps and escapes: the
// processor running the tests picks one of them for the deliverable, and every other one
// must give the very same values, held here against the step-by-step scan.

#include "platform/foundation/NSString.h"
#include "plugin/LinkScanSweep.h"
#include "plugin/VelloraAction.h"
#include "tests/support/LinkScanReference.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using foundation::NSString;
using vellora::plugin::SweepKernel;

constexpr SweepKernel kKernels[] = { SweepKernel::widest, SweepKernel::wide, SweepKernel::vector, SweepKernel::scalar };

void expectEveryKernelAsTheSteps(const NSString& html)
{
    for (bool isImage : { false, true }) {
        const std::vector<NSString> expected = vellora::testing::referenceScan(html, isImage);
        for (SweepKernel kernel : kKernels)
            EXPECT_EQ(vellora::plugin::urlsFromHTMLString(&html, isImage, kernel), expected)
                << "kernel " << int(kernel) << (isImage ? ", images" : ", links");
    }
}

// Values made of what the escaping treats apart: characters it escapes or keeps, the page's
// own escapes and half escapes, character references plain and not, characters outside
// ASCII and a lone surrogate; short values and values of several wide steps, at every
// alignment of the text.
TEST(LinkScanKernels, EveryKernelEscapesAsTheStepsDo)
{
    const std::u16string pieces[] = { u"a", u"/", u"path", u"0123456789abcdef", u" ", u"%", u"%2F", u"%zz", u"%4",
        u"&amp;", u"&#x41;", u"&#37;", u"&lt;", u"&nbsp;", u"&bogus;", u"&", u"#", u"[", u"]", u"{", u"|", u"\\",
        u"^", u"`", u"<", u">", u"\u00e9", u"\u65e5", u"\U0001F600", u"\x01", u"\x7f", u"\xD800" };
    std::mt19937 random(5);
    for (int round = 0; round < 600; ++round) {
        std::u16string html(random() % 80, u' ');
        for (int value = 0; value < 3; ++value) {
            const bool image = random() % 3 == 0;
            const char16_t quote = random() % 2 ? u'"' : u'\'';
            html += image ? u"<img src=" : u"<a href=";
            html += quote;
            const std::size_t count = random() % 2 ? random() % 6 : 10 + random() % 40;
            for (std::size_t i = 0; i < count; ++i)
                html += pieces[random() % 100 < 60 ? random() % 4 : random() % std::size(pieces)];
            html += quote;
            html += image ? u">" : u">x</a> ";
        }
        SCOPED_TRACE(NSString(html).UTF8String());
        expectEveryKernelAsTheSteps(NSString(html));
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace
