// `vellora sample-archive FILE`: a saved web page to share with --webarchive: the tour's
// first page with the images it shows, as the web view saves it. The archive's addresses
// are those of harbour.example, so nothing is fetched from a real site.

#include "platform/webkit/WebArchive.h"
#include "tools/vellora/DemoSite.h"
#include "tools/vellora/Verb.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

namespace vellora::cli {

namespace {

// Has no trailing slash because page and file paths are appended directly; those paths must begin
// with one to form a proper address.
constexpr const char* kSite = "https://harbour.example";

// Copies by length, so zero bytes inside an image body survive and no terminator is added.
foundation::Bytes bytesOf(const std::string& text)
{
    return foundation::Bytes(text.begin(), text.end());
}

int sampleArchive(const Invocation& invocation)
{
    // A leading dash is refused so that a mistyped option does not become the name of a file.
    if (invocation.args.size() != 1 || invocation.args[0].starts_with("-"))
        return badUsage("sample-archive takes the file to write: vellora sample-archive saved.webarchive");
    const std::filesystem::path file = invocation.args[0];
    DemoSite site = DemoSite::harbour();
    // A reference into site, which must stay alive until the last use of page below. front() also
    // requires the site to have at least one page.
    const DemoSite::Page& page = site.pages.front();
    webkit::WebResource main { foundation::NSString::fromUTF8(kSite + page.path), u"text/html",
        foundation::NSString(u"UTF-8"), bytesOf(page.html) };
    std::vector<webkit::WebResource> images;
    for (const auto& [path, served] : site.files) {
        // Picks by content type, not by file name: image/png goes in, text/css stays out. Images
        // carry no text encoding, hence nullopt where the page has UTF-8.
        if (served.contentType.starts_with("image/"))
            images.push_back({ foundation::NSString::fromUTF8(kSite + path),
                foundation::NSString::fromUTF8(served.contentType), std::nullopt, bytesOf(served.body) });
    }
    foundation::Bytes data = webkit::WebArchive::initWithMainResource(std::move(main), std::move(images))->data();
    // An existing file of this name is replaced. Binary mode keeps the archive's bytes unaltered.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Closing flushes what is still buffered, so it must come before the test. A failed open,
    // write or flush leaves the stream in a failed state, and the single check below catches them
    // all.
    out.close();
    if (!out)
        return badUsage("cannot write " + file.string() + ": choose a file in a folder that exists");
    if (invocation.json)
        std::cout << nlohmann::json { { "file", file.string() }, { "bytes", data.size() },
                         { "page", std::string(kSite) + page.path } }
                         .dump(2)
                  << '\n';
    else
        std::cout << "wrote " << file.string() << ": " << page.title << " (" << kSite << page.path << "), "
                  << data.size() << " bytes\n";
    return kOk;
}

const Verb s_sampleArchive("sample-archive",
    "sample-archive FILE   write a saved web page (the tour's first) to share with --webarchive", &sampleArchive);

} // namespace

} // namespace vellora::cli
