// What `vellora share` tells the person: each image fetch as it goes (a fetch that never
// answers named as a time-out), then what springboard did with the request, with --wait
// making the exit status say whether the share arrived. Real processes against a loopback
// site; one image never answers, under a fetch time-out shortened for the test.

#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;
using vellora::test::linesOf;
using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;
using vellora::test::ToolRun;

// The options go ahead of the selection, so shareWords("Notes", { "--no-wait" }, { "--text", "only
// sent" }) gives share Notes --no-wait --text "only sent". Either list may be empty.
std::vector<std::string> shareWords(const std::string& service, const std::vector<std::string>& options,
    const std::vector<std::string>& selection)
{
    std::vector<std::string> words = { "share", service };
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), selection.begin(), selection.end());
    return words;
}

// The fetch time-out of the device's apps, for this test process and the tools it runs.
class FetchTimeout {
public:
    // The final 1 replaces a value already in the environment. Child processes take their
    // environment when they start, so the object must exist before the tool whose fetches it
    // should shorten.
    explicit FetchTimeout(const char* seconds) { ::setenv("VELLORA_FETCH_TIMEOUT", seconds, 1); }
    // Runs also when a failed ASSERT returns from the test early, so the short time-out doesn't
    // reach later tests in this process.
    ~FetchTimeout() { ::unsetenv("VELLORA_FETCH_TIMEOUT"); }
};

// One page brings together the three ways a fetch can end: with bytes, by time-out and with an
// HTTP error. The progress lines are read from standard error.
TEST(CliShareProgress, EachFetchIsReportedThenWhatSpringboardShows)
{
    // One second keeps the stalled fetch short, and is the figure the time-out line below must
    // quote as 1.0 s.
    FetchTimeout timeout("1");
    RoadDevice device;
    RoadSite site;
    vellora::LoopbackHttpServer silent;
    silent.stall("/never.png");
    std::string gull = site.image("/p/gull.png", pngBytes(4, 4, 240, 240, 255));
    std::string boat = site.image("/p/boat.png", pngBytes(3, 2, 9, 40, 10));
    // The order of the img tags gives the image numbers in the report. The relative names resolve
    // against the page's folder /p/, and missing.png is never registered with the site, which
    // makes it the 404.
    auto page = site.page("/p/today.html",
        "<html><body><p>Boats at dawn</p><img src=\"gull.png\"><img src=\"" + silent.url("/never.png") + "\">"
        "<img src=\"missing.png\"><img src=\"boat.png\"></body></html>");

    auto share = device.vellora(shareWords("Twitter", { "--progress", "--wait" }, page));
    ASSERT_EQ(share.status, 0) << share.err;
    auto lines = linesOf(share.err);
    // Two lines for each of four images and one for the outcome make nine. This has to be an
    // ASSERT, since the loop below indexes lines by the length of expected.
    ASSERT_EQ(lines.size(), 9u) << share.err;
    struct Expected {
        std::string start;
        std::string contains;
    };
    // The start "image 1: " would also match the fetching line, so it is the contains part that
    // tells the two apart. "Boats at dawn" is 5 + 1 + 2 + 1 + 4 = 13 characters, and of the four
    // images just the gull and the boat arrived, hence 2 images.
    std::vector<Expected> expected = {
        { "image 1: fetching ", site.url("/p/gull.png") },
        { "image 1: ", std::to_string(gull.size()) + " bytes in " },
        { "image 2: fetching ", silent.url("/never.png") },
        { "image 2: timed out after ", "(the fetch time-out is 1.0 s)" },
        { "image 3: fetching ", site.url("/p/missing.png") },
        { "image 3: failed after ", "HTTP status 404" },
        { "image 4: fetching ", site.url("/p/boat.png") },
        { "image 4: ", std::to_string(boat.size()) + " bytes in " },
        { "post sheet open: ", "13 characters, 1 link, 2 images" },
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(lines[i].starts_with(expected[i].start));
        EXPECT_NE(lines[i].find(expected[i].contains), std::string::npos);
    }
    // Without --progress and with standard error no terminal, the share tells its outcome
    // alone; with --no-wait, nothing.
    ASSERT_EQ(device.vellora({ "tap", "cancel" }).status, 0);
    // The sheet has to be gone before the next share, because a share sent while a composer is
    // open can be dropped, as the "composer open" case of the next test shows.
    ASSERT_TRUE(device.composeWindowGone());
    auto quiet = device.vellora(shareWords("Notes", {}, { "--text", "quiet" }));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "note written\n");
    auto sendOnly = device.vellora(shareWords("Notes", { "--no-wait" }, { "--text", "only sent" }));
    EXPECT_EQ(sendOnly.status, 0);
    EXPECT_EQ(sendOnly.err, "");
}

// With --wait the exit status follows the outcome: 0 when the share arrived, 1 when it was refused
// or dropped. The JSON on standard output must agree with it.
TEST(CliShareProgress, TheOutcomeSaysWhetherTheShareArrived)
{
    RoadDevice device;
    struct Case {
        const char* name;
        std::vector<std::string> before; // a vellora command run first; empty: none
        const char* service;
        int status;
        const char* outcome;
        bool arrived;
    };
    // The rows share one device and depend on their order. The Facebook sheet is what the
    // following Mail share collides with, and the refused access stays set, so a Reminders row
    // added after it would be refused too. "Hello there" gives the 11 characters.
    const std::vector<Case> cases = {
        { "note", {}, "Notes", 0, "note written", true },
        { "reminder", {}, "Reminders", 0, "reminder written", true },
        { "access refused", { "device", "set", "remindersAccess", "denied" }, "Reminders", 1,
            "reminder not written: access denied", false },
        { "sheet", {}, "Facebook", 0, "post sheet open: 11 characters, 0 links, 0 images", true },
        { "composer open", {}, "Mail", 1, "dropped: a composer is open", false },
        { "mail", {}, "Mail", 0, "mail composer open: ", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.empty()) {
            ASSERT_EQ(device.vellora(c.before).status, 0);
        }
        if (c.name == std::string("mail")) {
            ASSERT_TRUE(device.composeWindowGone());
        }
        auto share = device.vellora({ "--json", "share", c.service, "--wait", "--text", "Hello there" });
        EXPECT_EQ(share.status, c.status) << share.err;
        // With exceptions turned off, bad JSON yields a discarded value that is no object, so the
        // next line fails with the raw output printed.
        json document = json::parse(share.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << share.out;
        EXPECT_EQ(document.value("service", ""), c.service);
        // Compared as a prefix, since the mail outcome goes on after its colon.
        EXPECT_TRUE(document.value("outcome", "").starts_with(c.outcome)) << document.dump();
        // The default is the opposite of what is expected, so a document without "arrived" fails
        // in either case.
        EXPECT_EQ(document.value("arrived", !c.arrived), c.arrived);
        EXPECT_TRUE(document["fetches"].is_array());
    }
}

// The share's app is stopped by `device stop`; a share whose springboard is gone by the
// time it sends is lost, and says so.
TEST(CliShareProgress, AStoppedDeviceEndsTheShareAndALostShareSaysSo)
{
    RoadDevice device;
    RoadSite site;
    vellora::LoopbackHttpServer silent;
    silent.stall("/never.png");
    auto page = site.page(
        "/s/page.html", "<html><body><p>Slow</p><img src=\"" + silent.url("/never.png") + "\"></body></html>");
    // Counts the requests the silent server has had since it started, not since the call: the
    // first share waits for 1 and the second for 2. Gives up after 20 seconds and returns false.
    auto waitForFetch = [&](std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (silent.requests().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return silent.requests().size() >= count;
    };

    ToolRun stopped;
    // The share blocks on the stalled image, so it runs on a thread of its own while this one
    // stops the device. Its result is read after the join, when the thread has finished writing
    // it.
    std::thread share([&] { stopped = device.vellora(shareWords("Notes", { "--wait" }, page)); });
    bool fetching = waitForFetch(1);
    auto stop = device.vellora({ "device", "stop" });
    // The join comes before the ASSERT because a failed ASSERT returns, and destroying a thread
    // that is still joinable would terminate the test program.
    share.join();
    ASSERT_TRUE(fetching);
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "springboard stopped, and 1 app of running shares\n");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.err.find("the app process was stopped"), std::string::npos) << stopped.err;
    EXPECT_EQ(device.vellora({ "device", "stop" }).out, "springboard was not running\n");

    // This time the fetch must end by itself so that the share goes on to send. Springboard has to
    // be killed inside these two seconds, while the fetch is still waiting.
    FetchTimeout timeout("2");
    ToolRun lost;
    std::thread second([&] { lost = device.vellora(shareWords("Notes", { "--wait" }, page)); });
    fetching = waitForFetch(2);
    auto status = device.ask({ "device", "status" });
    int pid = status["springboard"].value("pid", 0);
    // A pid of 0 would make kill signal this test's own process group, so a missing pid is passed
    // over here and reported by the ASSERT after the join.
    if (pid > 0)
        ::kill(pid, SIGKILL);
    second.join();
    ASSERT_TRUE(fetching);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(lost.status, 1);
    EXPECT_NE(lost.err.find("lost: springboard is not running"), std::string::npos) << lost.err;
}

} // namespace
