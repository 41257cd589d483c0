// `vellora demo` from start to end: the tour runs on a device root of its own, shares the
// three served pages to each kind of service, changes the settings through the pane, and
// leaves neither its folder nor a process behind. Its --json report is read here.

#include "tests/support/RoadDevice.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using nlohmann::json;
using vellora::test::runTool;

// Whether any process's command line names `path`.
bool aProcessNames(const std::string& path)
{
    // Entries that are not processes have no cmdline to open, so they give an empty string, which
    // matches no real path. Arguments in cmdline are separated by NUL bytes, so the file is read
    // as binary and searched as one std::string.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(path) != std::string::npos)
            return true;
    }
    return false;
}

// The result refers into `report`, which must outlive it. When no title matches, the failure is
// recorded without ending the test, and the static null is still there to refer to after the
// return.
const json& step(const json& report, const std::string& title)
{
    static const json none;
    for (const auto& s : report["steps"])
        if (s.value("title", "") == title)
            return s;
    ADD_FAILURE() << "no step \"" << title << "\"";
    return none;
}

bool offers(const json& menu, const std::string& action)
{
    for (const auto& entry : menu)
        if (entry.value("action", "") == action)
            return true;
    return false;
}

TEST(RoadDemo, TheTourSharesTheServedPagesEverywhereAndCleansUp)
{
    auto run = runTool("vellora", { "--json", "demo" });
    ASSERT_EQ(run.status, 0) << run.err;
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object
    // check and prints the raw output.
    json report = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out;
    const std::string root = report.value("root", "");
    // An empty root has to stop the test here: an empty string is found in every command line, so
    // aProcessNames would return true whatever was running.
    ASSERT_FALSE(root.empty());
    // The parent is checked, so the folder around the root must be gone as well.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root).parent_path())) << root;
    EXPECT_FALSE(aProcessNames(root));
    const std::string site = report.value("site", "");
    EXPECT_TRUE(site.starts_with("http://127.0.0.1:")) << site;

    EXPECT_EQ(step(report, "The selection menu")["menu"].size(), 8u);

    const json& twitter = step(report, "Share to Twitter")["composer"];
    EXPECT_EQ(twitter.value("serviceType", ""), "Twitter");
    // Exactly 140 shows that the text was cut to the limit, counted in UTF-16 code units and not
    // in UTF-8 bytes.
    EXPECT_EQ(vellora::test::utf16Length(twitter.value("initialText", "")), 140u);
    EXPECT_EQ(twitter["images"].size(), 3u);
    EXPECT_EQ(twitter["urls"][0], site + "index.html");

    const json& mail = step(report, "Share to Mail")["composer"];
    EXPECT_NE(
        mail.value("htmlBody", "").find("<img src=\"" + site + "images/gull.png\">"), std::string::npos);
    EXPECT_EQ(step(report, "Share to Message")["composer"]["attachments"].size(), 3u);
    EXPECT_EQ(step(report, "Share to Notes")["note"].value("title", ""), "The harbour at dawn");
    EXPECT_TRUE(step(report, "Share to Reminders")["reminder"]
                    .value("title", "")
                    .starts_with("The harbour at dawn\n"));
    EXPECT_EQ(step(report, "The pasteboard is as it was")["pasteboard"],
        step(report, "A person selects three web pages")["pasteboard"]);

    const json& settings = step(report, "The Settings app: an action off, a limit down");
    // Twitter is in the menu first, so its absence from menuAfter comes from the change: 8 entries
    // become 7.
    EXPECT_TRUE(offers(step(report, "The selection menu")["menu"], "sendToTwitter:"));
    EXPECT_FALSE(offers(settings["menuAfter"], "sendToTwitter:"));
    EXPECT_EQ(settings["menuAfter"].size(), 7u);
    EXPECT_EQ(settings["composer"]["attachments"].size(), 1u);
    // The list keeps order and repeats: the five services shared to above, then Message a second
    // time.
    EXPECT_EQ(step(report, "What crossed from the app to SpringBoard")["services"],
        json({ "Twitter", "Mail", "Message", "Notes", "Reminders", "Message" }));
}

} // namespace
