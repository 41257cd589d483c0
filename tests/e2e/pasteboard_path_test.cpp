// A pasteboard that cannot be read as a file: the plug-in on the phone goes on silently,
// but the commands that play the person say so, and send and set nothing.

#include "platform/device/DeviceRoot.h"
#include "platform/webkit/WebArchive.h"
#include "tests/support/RoadDevice.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using vellora::test::RoadDevice;

} // namespace

TEST(PasteboardPath, AFolderInThePasteboardsPlaceIsNamedAndNothingIsSent)
{
    RoadDevice device;
    auto pasteboard = device::DeviceRoot::resolve(device::paths::pasteboard);
    std::filesystem::create_directories(pasteboard / "inside");

    struct Case {
        std::vector<std::string> words;
    };
    const Case cases[] = {
        { { "share", "Notes", "--text", "x" } },
        { { "pasteboard", "set", "--text", "x" } },
        { { "pasteboard" } },
        { { "pasteboard", "--json" } },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.words[0] + " " + testCase.words.back());
        auto run = device.vellora(testCase.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("the pasteboard file "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" is a folder, not a file"), std::string::npos) << run.err;
    }
    EXPECT_EQ(device.deliveredCount(), 0u);

    // Once the folder is gone the same share goes through.
    std::filesystem::remove_all(pasteboard);
    auto share = device.vellora({ "share", "Notes", "--text", "x" });
    EXPECT_EQ(share.status, 0) << share.err;
}

TEST(PasteboardPath, APageWithALoneSurrogateIsRefusedAsAFileAndAsAnArchive)
{
    RoadDevice device;
    std::u16string text = u"<html><body><p>ab";
    text.push_back(char16_t(0xD800));
    text += u"cd</p></body></html>";
    std::string html;
    for (char16_t unit : text) {
        html.push_back(char(unit & 0xFF));
        html.push_back(char(unit >> 8));
    }
    auto folder = device.root() / "pages";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "lone.html", std::ios::binary) << html;
    webkit::WebResource page { u"http://example.com/a.html", u"text/html", foundation::NSString(u"UTF-16LE"),
        foundation::Bytes(html.begin(), html.end()) };
    auto archive = webkit::WebArchive::initWithMainResource(page)->data();
    std::ofstream(folder / "lone.webarchive", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));

    auto asFile = device.vellora({ "share", "Notes", "--web", (folder / "lone.html").string(), "--page-url",
        "http://example.com/a.html", "--charset", "UTF-16LE" });
    EXPECT_EQ(asFile.status, 2);
    EXPECT_NE(asFile.err.find("not UTF-16LE text"), std::string::npos) << asFile.err;
    auto asArchive = device.vellora({ "share", "Notes", "--webarchive", (folder / "lone.webarchive").string() });
    EXPECT_EQ(asArchive.status, 2);
    EXPECT_NE(asArchive.err.find("its page is not UTF-16LE text"), std::string::npos) << asArchive.err;
    EXPECT_EQ(device.deliveredCount(), 0u);
}
