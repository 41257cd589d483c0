// The light link and image scan over arbitrary text. The first byte picks how the rest
// becomes the page's text: UTF-8 (ill-formed sequences become U+FFFD, as the charset
// decoding leaves them), or raw UTF-16 code units, lone surrogates and all, which no
// decoding would make but a web view's own text may hold.
//
// Besides not crashing, every value handed out must be one the scan may hand out: not
// empty, not repeated, not a message-load address, and in its address-safe form (the
// unreserved and reserved ASCII characters, and "%" only as the start of an escape).
// removeSomeEscapeChars: must give what its 28 replacements give one after another.
// And every value must be the one the step-by-step scan of the tests' support gives: the
// sweep's raw values with each kernel, and the escaped lists of both entry points, links
// then images of one text as the capture asks for them, images first, and another text
// between.
// Each replaces an escape ("%" and two hex digits) with a character that is neither "%" nor
// a hex digit, so no replacement makes or breaks another's match: one pass over the text
// gives the same as the 28 one after another, in a fraction of the time.

#include "fuzz/Check.h"
#include "plugin/LinkScanSweep.h"
#include "plugin/VelloraAction.h"
#include "tests/support/LinkScanReference.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

namespace {

using foundation::NSString;
using vellora::fuzz::check;

NSString pageText(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return {};
    if (data[0] & 1) {
        std::u16string units;
        for (std::size_t i = 1; i + 1 < size; i += 2)
            units.push_back(char16_t(data[i] | (data[i + 1] << 8)));
        return NSString(std::move(units));
    }
    return NSString::fromUTF8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
}

VELLORA_FUZZ_CHECKING bool isHexDigit(char16_t unit)
{
    return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') || (unit >= u'a' && unit <= u'f');
}

VELLORA_FUZZ_CHECKING bool isAddressSafe(const NSString& value)
{
    static const std::u16string_view kKept = u"-._~!#$&'()*+,/:;=?@[]";
    const std::u16string& units = value.units();
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t unit = units[i];
        bool alphanumeric = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z')
            || (unit >= u'0' && unit <= u'9');
        if (alphanumeric || kKept.find(unit) != std::u16string_view::npos)
            continue;
        if (unit == u'%' && i + 2 < units.size() && isHexDigit(units[i + 1]) && isHexDigit(units[i + 2]))
            continue;
        return false;
    }
    return true;
}

// The 28 replacements, made in one pass.
VELLORA_FUZZ_CHECKING NSString replacedOneAfterAnother(const NSString& string)
{
    static const std::pair<std::u16string_view, char16_t> kReplacements[]
        = { { u"%21", u'!' }, { u"%23", u'#' }, { u"%24", u'$' }, { u"%26", u'&' }, { u"%27", u'\'' },
              { u"%28", u'(' }, { u"%29", u')' }, { u"%2A", u'*' }, { u"%2a", u'*' }, { u"%2B", u'+' },
              { u"%2b", u'+' }, { u"%2C", u',' }, { u"%2c", u',' }, { u"%2F", u'/' }, { u"%2f", u'/' },
              { u"%3A", u':' }, { u"%3a", u':' }, { u"%3B", u';' }, { u"%3b", u';' }, { u"%3D", u'=' },
              { u"%3d", u'=' }, { u"%3F", u'?' }, { u"%3f", u'?' }, { u"%40", u'@' }, { u"%5B", u'[' },
              { u"%5b", u'[' }, { u"%5D", u']' }, { u"%5d", u']' } };
    std::u16string_view units = string.units();
    std::u16string result;
    result.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto* replacement = units[i] != u'%'
            ? std::end(kReplacements)
            : std::find_if(std::begin(kReplacements), std::end(kReplacements),
                [&](const auto& pair) { return units.substr(i, 3) == pair.first; });
        if (replacement == std::end(kReplacements)) {
            result.push_back(units[i]);
            continue;
        }
        result.push_back(replacement->second);
        i += 2;
    }
    return NSString(std::move(result));
}

VELLORA_FUZZ_CHECKING void scan(const NSString& html, bool isImage)
{
    std::vector<NSString> values = vellora::plugin::urlsFromHTMLString(&html, isImage);
    std::set<NSString> seen;
    for (const NSString& value : values) {
        check(!value.isEmpty(), "an empty value was handed out");
        check(seen.insert(value).second, "a value was handed out twice");
        check(!value.hasPrefix(u"x-apple-msg-load"), "a message-load address was handed out");
        check(isAddressSafe(value), "a value is not in its address-safe form");
    }
}

// The raw values of a sweep, each kind apart.
struct RawValues final : vellora::plugin::SweptValues {
    std::vector<std::u16string> links;
    std::vector<std::u16string> images;

    void value(bool isImage, std::u16string_view raw) override { (isImage ? images : links).emplace_back(raw); }
};

VELLORA_FUZZ_CHECKING void agreesWithTheStepByStepScan(const NSString& html)
{
    using vellora::plugin::SweepKernel;
    const auto rawLinks = vellora::testing::referenceRawValues(html, false);
    const auto rawImages = vellora::testing::referenceRawValues(html, true);
    for (SweepKernel kernel : { SweepKernel::widest, SweepKernel::wide, SweepKernel::vector, SweepKernel::scalar }) {
        RawValues both, links, images;
        vellora::plugin::sweepLinksAndImages(html.units(), true, true, both, kernel);
        vellora::plugin::sweepLinksAndImages(html.units(), true, false, links, kernel);
        vellora::plugin::sweepLinksAndImages(html.units(), false, true, images, kernel);
        check(both.links == rawLinks && links.links == rawLinks && links.images.empty(),
            "the sweep's raw links differ from the step-by-step scan's");
        check(both.images == rawImages && images.images == rawImages && images.links.empty(),
            "the sweep's raw images differ from the step-by-step scan's");
    }

    const auto expectedLinks = vellora::testing::referenceScan(html, false);
    const auto expectedImages = vellora::testing::referenceScan(html, true);
    using vellora::plugin::urlsFromHTMLString;
    check(urlsFromHTMLString(&html, false) == expectedLinks, "the links differ from the step-by-step scan's");
    check(urlsFromHTMLString(&html, true) == expectedImages, "the images differ from the step-by-step scan's");
    // The escaping of the kernels this processor may not pick for itself.
    for (SweepKernel kernel : { SweepKernel::vector, SweepKernel::scalar }) {
        check(urlsFromHTMLString(&html, false, kernel) == expectedLinks,
            "a kernel's links differ from the step-by-step scan's");
        check(urlsFromHTMLString(&html, true, kernel) == expectedImages,
            "a kernel's images differ from the step-by-step scan's");
    }
    const auto text = std::make_shared<const NSString>(html);
    const auto other = std::make_shared<const NSString>(NSString(u"<a href='/o'><img src='/o.png'>"));
    check(urlsFromHTMLString(text, false) == expectedLinks && urlsFromHTMLString(text, true) == expectedImages,
        "links then images of one text differ from the step-by-step scan's");
    check(urlsFromHTMLString(text, true) == expectedImages && urlsFromHTMLString(text, false) == expectedLinks,
        "images then links of one text differ from the step-by-step scan's");
    check(urlsFromHTMLString(text, false) == expectedLinks && urlsFromHTMLString(other, true).size() == 1
            && urlsFromHTMLString(text, true) == expectedImages,
        "images asked for after another text differ from the step-by-step scan's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    NSString html = pageText(data, size);
    scan(html, false);
    scan(html, true);
    agreesWithTheStepByStepScan(html);
    check(vellora::plugin::removeSomeEscapeChars(html) == replacedOneAfterAnother(html),
        "removeSomeEscapeChars: differs from its replacements made one after another");
    return 0;
}
