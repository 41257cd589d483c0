// Bad input to `vellora share` (and the verbs that take a selection) is refused before
// anything is sent: exit status 2, one line saying what is wrong, and no message delivered
// to springboard; a share the device's menu does not offer is refused alike, with exit
// status 1 (the words were right: it did not happen). (The device, settings and screen
// verbs have their refusals tested beside them.)

#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using vellora::test::RoadDevice;
using vellora::test::RoadSite;

TEST(RoadRefusals, BadSharesAreRefusedWithOneLineAndSendNothing)
{
    RoadDevice device;
    RoadSite site;
    const std::string page = site.file("page.html", "<p>caf\xC3\xA9</p>").string();
    const std::string latin1 = site.file("latin1.html", "<p>caf\xE9</p>").string();
    const std::string junk = site.file("junk.webarchive", "not a property list").string();
    const std::string missing = (site.file("x", "").parent_path() / "missing.html").string();
    ASSERT_EQ(device.vellora({ "settings", "set", "AMPluginEnabled-VLReminders", "false" }).status, 0);

    struct Case {
        std::vector<std::string> words;
        const char* message;
        int status = 2;
    };
    const Case cases[] = {
        { { "share", "twitter", "--text", "hi" },
            "unknown service \"twitter\"; use one of Twitter, Facebook" },
        { { "share", "Messages", "--text", "hi" }, "unknown service \"Messages\"" },
        { { "share", "Mail" }, "share needs a selection" },
        { { "share", "Mail", "--web", missing, "--page-url", "https://e.example/" }, "cannot read" },
        { { "share", "Mail", "--webarchive", missing }, "cannot read" },
        { { "share", "Mail", "--image", page }, "not a PNG, JPEG or GIF image" },
        { { "share", "Mail", "--webarchive", junk }, "not a web archive" },
        { { "share", "Mail", "--web", page }, "needs --page-url URL" },
        { { "share", "Mail", "--web", page, "--page-url", "https://e.example/", "--charset", "klingon" },
            "not a character set the device knows" },
        { { "share", "Mail", "--web", latin1, "--page-url", "https://e.example/" }, "not UTF-8 text" },
        { { "share", "Mail", "--url", "page.html" }, "not an absolute address" },
        { { "share", "Mail", "--text", "hi", "--no-copy" }, "offers no Mail entry", 1 },
        { { "share", "Reminders", "--text", "hi" }, "offers no Reminders entry", 1 },
        { { "menu", "--webarchive", junk }, "not a web archive" },
        { { "pasteboard", "set", "--charset", "UTF-8", "--web", page }, "--charset belongs after --web" },
        { { "demo", "--fast" }, "demo takes only --keep" },
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& word : c.words)
            line += word + " ";
        SCOPED_TRACE(line);
        auto run = device.vellora(c.words);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_EQ(device.deliveredCount(), 0u);

    // The same page in its own charset is no fault.
    auto shared = device.vellora(
        { "share", "Notes", "--web", latin1, "--page-url", "https://e.example/", "--charset", "ISO-8859-1" });
    EXPECT_EQ(shared.status, 0) << shared.err;
}

} // namespace
