// `vellora`'s help and its answers to words it does not know: the help of each verb with
// its example, the SELECTION words and service names where the verb takes them, "did you
// mean" for a near miss, and exit status 2 for every word it does not know.

#include "tests/support/ScratchDevice.h"

#include <gtest/gtest.h>

namespace {

using vellora::test::runTool;
using vellora::test::ScratchDevice;

TEST(CliHelp, EachVerbHasItsOwnHelp)
{
    ScratchDevice device;
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> shows;
    };
    const std::vector<Case> cases = {
        { { "help", "share" }, { "share SERVICE", "--progress", "--wait", "Twitter, Facebook", "--webarchive FILE",
                                   "example:\n  vellora share Twitter" } },
        { { "share", "--help" }, { "share SERVICE", "SERVICE is one of" } },
        { { "share", "Twitter", "--text", "hi", "--help" }, { "share SERVICE" } },
        { { "menu", "-h" }, { "menu SELECTION", "--no-copy", "example:\n  vellora menu" } },
        { { "device", "stop", "--help" }, { "device stop", "example:\n  vellora device stop" } },
        { { "help", "device", "set" }, { "device set KEY VALUE", "remindersAccess denied" } },
        { { "tap", "--help" }, { "tap post|cancel|send", "--json" } },
        { { "help" }, { "verbs:", "SELECTION", "SERVICE (share)", "vellora help VERB" } },
        { { "--help" }, { "verbs:" } },
        { { "--version" }, { "vellora " } },
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = { "--root", device.root().string() };
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto run = runTool("vellora", words);
        SCOPED_TRACE(run.out);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto& text : c.shows)
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    // A --help that is the text of a selection is shared as text, not read as a request for help.
    auto text = runTool("vellora", { "--root", device.root().string(), "menu", "--text", "--help" });
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("usage:"), std::string::npos) << text.out;
    runTool("vellora", { "--root", device.root().string(), "device", "stop" });
}

TEST(CliHelp, NearMissesAreNamedAndEveryUnknownWordIsBadUsage)
{
    ScratchDevice device;
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Case> cases = {
        { { "shre" }, "did you mean 'share'?" },
        { { "scren" }, "did you mean 'screen'?" },
        { { "device", "stp" }, "did you mean 'device stop'?" },
        { { "settings", "sett", "VelloraImages", "2" }, "settings takes no words" },
        { { "share", "Twiter", "--text", "hi" }, "(did you mean Twitter?)" },
        { { "share", "notes", "--text", "hi" }, "(did you mean Notes?)" },
        { { "frobnicate" }, "'vellora help' lists the verbs" },
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = { "--root", device.root().string() };
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto run = runTool("vellora", words);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos);
    }
    runTool("vellora", { "--root", device.root().string(), "device", "stop" });
}

} // namespace
