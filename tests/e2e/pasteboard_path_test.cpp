// A pasteboard or a settings file that cannot be read as a file: the plug-in on the phone
// goes on silently (without a capture, or on its defaults), but the commands that play the
// person say so, and send and set nothing.

#include "platform/device/DeviceRoot.h"
#include "platform/webkit/WebArchive.h"
#include "shared/Names.h"
#include "tests/support/RoadDevice.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using vellora::test::RoadDevice;

} // namespace

TEST(PasteboardPath, AFolderInThePasteboardsOrTheSettingsFilesPlaceIsNamedAndNothingIsSent)
{
    RoadDevice device;
    struct Place {
        const char* what;
        std::string_view phonePath;
        const char* named; // the words that name the file
        std::vector<std::vector<std::string>> commands;
        // The plug-in of a fresh app that cannot read the settings offers nothing switchable
        // (the defaults would offer what the person may have switched off).
        bool appOffersNothing;
    };
    const Place places[] = {
        { "the pasteboard", device::paths::pasteboard, "the pasteboard file ",
            { { "share", "Notes", "--text", "x" }, { "pasteboard", "set", "--text", "x" }, { "pasteboard" },
                { "pasteboard", "--json" } },
            false },
        { "the settings file", vellora::kSettingsFilePath, "the settings file cannot be read: ",
            { { "share", "Notes", "--text", "x" }, { "menu", "--text", "x" }, { "settings" } }, true },
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.what);
        const std::size_t delivered = device.deliveredCount(), notes = device.ask({ "notes" }).size();
        auto folder = device::DeviceRoot::resolve(place.phonePath);
        std::filesystem::create_directories(folder / "inside");
        for (const auto& words : place.commands) {
            SCOPED_TRACE(words[0] + " " + words.back());
            auto run = device.vellora(words);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(place.named + folder.string()), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(" is a folder, not a file"), std::string::npos) << run.err;
        }
        EXPECT_EQ(device.deliveredCount(), delivered);

        if (place.appOffersNothing) {
            auto app = vellora::test::runTool(
                "app", { "--root", device.root().string(), "share", "Notes", "--text", "On the defaults" });
            EXPECT_NE(app.err.find("the menu offers no Notes entry"), std::string::npos) << app.err;
            EXPECT_EQ(device.ask({ "notes" }).size(), notes);
        }

        // Once the folder is gone the same share goes through.
        std::filesystem::remove_all(folder);
        auto share = device.vellora({ "share", "Notes", "--text", "x" });
        EXPECT_EQ(share.status, 0) << share.err;
        EXPECT_TRUE(vellora::test::waitFor(
            [&] { return device.deliveredCount() == delivered + 1; }));
    }
}

TEST(PasteboardPath, APageWithALoneSurrogateIsRefusedAsAFileAndAsAnArchive)
{
    RoadDevice device;
    std::u16string text = u"<html><body><p>ab";
    text.push_back(char16_t(0xD800));
    text += u"cd</p></body></html>";
    std::string html;
    // Low byte first: 'a' becomes 61 00 and the surrogate 00 D8. No byte order mark is written, so
    // the encoding has to be named separately.
    for (char16_t unit : text) {
        html.push_back(char(unit & 0xFF));
        html.push_back(char(unit >> 8));
    }
    auto folder = device.root() / "pages";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(folder / "lone.html", std::ios::binary) << html;
    // The archive carries the encoding name itself, so its command passes no --charset.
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
    // The longer wording matters: "not UTF-16LE text" alone would also match the message for a
    // plain file.
    EXPECT_NE(asArchive.err.find("its page is not UTF-16LE text"), std::string::npos) << asArchive.err;
    EXPECT_EQ(device.deliveredCount(), 0u);
}
