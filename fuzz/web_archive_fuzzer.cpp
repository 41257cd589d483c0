// WebArchive initWithData: over arbitrary bytes (binary or XML property lists), then what
// the capture reads of an archive: every resource's address, and the text of each
// resource that names its charset, decoded in that charset.
//
// Besides not crashing: an archive that reads writes out (data) as one that reads back
// with the same resources.

#include "fuzz/Check.h"
#include "fuzz/Unfolding.h"
#include "platform/foundation/Charset.h"
#include "platform/webkit/WebArchive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using vellora::fuzz::check;
using webkit::WebArchive;
using webkit::WebResource;

std::size_t s_seen = 0; // read by nobody: keeps the reads below from being left out

void read(const WebResource& resource)
{
    if (auto url = resource.URL())
        s_seen += url->absoluteString().length();
    if (!resource.textEncodingName)
        return;
    auto encoding = foundation::CFStringConvertEncodingToNSStringEncoding(
        foundation::CFStringConvertIANACharSetNameToEncoding(*resource.textEncodingName));
    if (auto text = foundation::stringWithDataEncoding(resource.data, encoding))
        s_seen += text->length();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (vellora::fuzz::unfoldsAtLength({ data, size }))
        return -1;
    auto archive = WebArchive::initWithData({ data, size });
    if (!archive)
        return 0;
    read(archive->mainResource());
    for (const WebResource& resource : archive->subresources())
        read(resource);

    auto again = WebArchive::initWithData(archive->data());
    check(again != nullptr, "an archive that was read does not read back once written");
    check(again->mainResource() == archive->mainResource(), "the main resource changed on the way back");
    check(again->subresources() == archive->subresources(), "the subresources changed on the way back");
    return 0;
}
