// The roads to Notes and Reminders through real processes: nothing opens on the screen; the
// note lands in the device's notes database with the page's links and image addresses as
// links, and the reminder in the default list with the whole text as its title. With
// access to reminders refused, nothing is written.

#include "platform/device/DeviceRoot.h"
#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;

std::string link(const std::string& url)
{
    return "<br><a href=\"" + url + "\">" + url + "</a>";
}

std::vector<std::string> shareWords(const char* service, const std::vector<std::string>& selection)
{
    std::vector<std::string> words = { "share", service };
    words.insert(words.end(), selection.begin(), selection.end());
    return words;
}

TEST(RoadToNotes, ThePageIsWrittenAsANoteInTheDatabaseAndNothingIsShown)
{
    RoadDevice device;
    RoadSite site;
    site.image("/walk/cliff.png", pngBytes(3, 3, 128, 128, 128));
    auto page = site.page("/walk/route.html",
        "<html><body><p>Cliff walk</p><p>Start at the lighthouse</p><a href=\"map.html\">map</a>"
        "<img src=\"cliff.png\"></body></html>");
    json pasteboard = device.ask({ "pasteboard" });

    auto share = device.vellora(shareWords("Notes", page));
    ASSERT_EQ(share.status, 0) << share.err;
    json notes = device.askUntil({ "notes" }, [](const json& n) { return !n.empty(); });
    ASSERT_EQ(notes.size(), 1u) << notes.dump();
    const json& note = notes[0];

    std::string text = device.lastRequest().value("text", "");
    ASSERT_TRUE(text.starts_with("Cliff walk")) << text;
    EXPECT_EQ(note.value("title", ""), "Cliff walk");
    EXPECT_EQ(note.value("summary", ""), "Cliff walk");
    std::string content = note.value("content", "");
    EXPECT_TRUE(content.starts_with("Cliff walk<br>")) << content;
    EXPECT_NE(content.find("Start at the lighthouse"), std::string::npos) << content;
    std::string links = "<br><br>" + link(site.url("/walk/route.html")) + link(site.url("/walk/map.html"))
        + "<br><br>" + link(site.url("/walk/cliff.png"));
    EXPECT_TRUE(content.ends_with(links)) << content;

    EXPECT_TRUE(std::filesystem::exists(device::DeviceRoot::resolve(device::paths::notesDatabase)));
    EXPECT_FALSE(vellora::test::showsComposeWindow(device.ask({ "screen" })));
    EXPECT_EQ(device.ask({ "pasteboard" }), pasteboard);
}

TEST(RoadToReminders, TheWholeTextBecomesAReminderOnlyWhenAccessIsGranted)
{
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "device", "set", "remindersAccess", "denied" }).status, 0);
    auto refused = device.vellora({ "share", "Reminders", "--text", "Not written" });
    ASSERT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err, "reminder not written: access denied\n");
    // The refused request has been delivered before the next one is sent.
    ASSERT_EQ(device.askUntil({ "log" }, [](const json& l) { return l["messages"].size() == 1; })["messages"]
                  .size(),
        1u);

    ASSERT_EQ(device.vellora({ "device", "set", "remindersAccess", "granted" }).status, 0);
    const std::string text = "Buy bread\n  and a tide table  ";
    auto share = device.vellora({ "share", "Reminders", "--text", text, "--url", "https://tides.example/" });
    ASSERT_EQ(share.status, 0) << share.err;
    json reminders = device.askUntil({ "reminders" }, [](const json& r) { return !r.empty(); });
    ASSERT_EQ(reminders.size(), 1u) << reminders.dump();
    // The capture trims the joined text at both ends; the reminder keeps it whole, link
    // string included, line breaks and all.
    EXPECT_EQ(reminders[0].value("title", ""), device.lastRequest().value("text", ""));
    EXPECT_EQ(reminders[0].value("title", ""), "Buy bread\n  and a tide table  \nhttps://tides.example/");
    EXPECT_EQ(reminders[0].value("list", ""), "Reminders");
    EXPECT_FALSE(vellora::test::showsComposeWindow(device.ask({ "screen" })));
}

} // namespace
