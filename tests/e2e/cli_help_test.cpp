// `vellora`'s help and its answers to words it does not know: the help of each verb with
// its example, the SELECTION words and service names where the verb takes them, the help
// of each group of verbs and of help itself, all within 80 columns; "did you mean" for a
// near miss (a letter off, two swapped) and none for a word far off, and exit status 2
// for every word it does not know; the version naming the build.

#include "tests/support/ScratchDevice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace {

using vellora::test::runTool;
using vellora::test::ScratchDevice;

// Each case is one way of asking for help: `help VERB`, `VERB --help`, `-h`, or `--help` after
// other arguments. All must exit 0 and print every listed fragment on standard output. The rest of
// the help text, and the order of the fragments, is left free.
TEST(CliHelp, EachVerbHasItsOwnHelp)
{
    ScratchDevice device;
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> shows;
    };
    // A fragment with a newline in it pins the layout as well as the words: `example:\n  vellora
    // menu` is found only when the example stands directly under its heading, indented by two
    // spaces.
    const std::vector<Case> cases = {
        { { "help", "share" },
            { "share SERVICE", "--progress", "--wait", "Twitter, Facebook", "--webarchive FILE",
                "example:\n  vellora share Twitter" } },
        { { "share", "--help" }, { "share SERVICE", "SERVICE is one of" } },
        { { "share", "Twitter", "--text", "hi", "--help" }, { "share SERVICE" } },
        { { "menu", "-h" }, { "menu SELECTION", "--no-copy", "example:\n  vellora menu" } },
        { { "device", "stop", "--help" }, { "device stop", "example:\n  vellora device stop" } },
        { { "help", "device", "set" }, { "device set KEY VALUE", "remindersAccess denied" } },
        { { "tap", "--help" }, { "tap post|cancel|send", "--json" } },
        { { "help" },
            { "verbs:", "SELECTION", "SERVICE (share)", "vellora help VERB", "--text-file FILE",
                "--text -" } },
        { { "--help" }, { "verbs:" } },
        { { "device", "--help" }, { "device start", "device set KEY VALUE", "vellora help device VERB" } },
        { { "help", "device" }, { "device start", "device get [KEY]" } },
        { { "help", "help" }, { "usage: vellora help [VERB...]", "example:\n  vellora help share" } },
        { { "help", "--help" }, { "usage: vellora help" } },
        { { "settings", "--help" }, { "the other verbs of settings:", "settings unset KEY" } },
        { { "help", "menu" }, { "--text-file FILE", "--text -", "standard input" } },
    };
    for (const auto& c : cases) {
        // `--root` comes before the words of the case, so a case that ends in an option cannot
        // take it as a value.
        std::vector<std::string> words = { "--root", device.root().string() };
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto run = runTool("vellora", words);
        SCOPED_TRACE(run.out);
        // EXPECT rather than ASSERT, so that one wrong help text does not hide the results of the
        // cases after it.
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto& text : c.shows)
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    // A --help that is the text of a selection is shared as text, not read as a request for help.
    auto text = runTool("vellora", { "--root", device.root().string(), "menu", "--text", "--help" });
    // Status 0 alone would not tell the two readings apart, since a request for help exits 0 too;
    // the missing `usage:` below is what shows that `--help` was taken as the value of `--text`.
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("usage:"), std::string::npos) << text.out;
    // Only EXPECT is used above, so a failed check still reaches this stop. Its own status is not
    // checked.
    runTool("vellora", { "--root", device.root().string(), "device", "stop" });
}

// The suggestion is looked for in standard error, together with status 2: a near miss is named but
// still refused, even where only the case differs, as with `notes` for `Notes`.
TEST(CliHelp, NearMissesAreNamedAndEveryUnknownWordIsBadUsage)
{
    ScratchDevice device;
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The form of the suggestion depends on the kind of word. Verbs and options stand in single
    // quotes, a service stands in parentheses without quotes, and a settings key has neither. A
    // verb within a group is named with its group, so `device stp` gives 'device stop'.
    // `frobnicate` is near nothing and is pointed to the list of verbs instead.
    const std::vector<Case> cases = {
        { { "shre" }, "did you mean 'share'?" },
        { { "scren" }, "did you mean 'screen'?" },
        { { "device", "stp" }, "did you mean 'device stop'?" },
        { { "settings", "sett", "VelloraImages", "2" }, "did you mean 'settings set'?" },
        { { "share", "Twiter", "--text", "hi" }, "(did you mean Twitter?)" },
        { { "share", "notes", "--text", "hi" }, "(did you mean Notes?)" },
        { { "frobnicate" }, "'vellora help' lists the verbs" },
        // Two letters swapped, a letter left out, a long key a letter short.
        { { "shaer", "Twitter", "--text", "hi" }, "did you mean 'share'?" },
        { { "tap", "psot" }, "did you mean 'tap post'?" },
        { { "pasteboard", "claer" }, "did you mean 'pasteboard clear'?" },
        { { "share", "Twitter", "--wiat", "--text", "hi" }, "did you mean '--wait'?" },
        { { "share", "Twitter", "--txt", "hi" }, "did you mean '--text'?" },
        { { "menu", "--webarchvie", "saved.webarchive" }, "did you mean '--webarchive'?" },
        { { "view", "--prot", "8730" }, "did you mean '--port'?" },
        { { "share", "Mial", "--text", "hi" }, "(did you mean Mail?)" },
        { { "settings", "set", "VeloraImages", "2" }, "did you mean VelloraImages?" },
        { { "settings", "unset", "AMPluginEnabled-VLTwiter" }, "did you mean AMPluginEnabled-VLTwitter?" },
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

TEST(CliHelp, AWordFarFromEveryOneKnownGetsNoGuess)
{
    ScratchDevice device;
    // Sharing a beginning with a known word is not enough: `sh` starts `share` but is three
    // letters short, and `VelloraPictures` has only its first part in common with `VelloraImages`.
    // Very short words such as `x` must not match by accident either.
    const std::vector<std::vector<std::string>> cases = {
        { "frobnicate" },
        { "sh" },
        { "tap", "like" },
        { "tap", "x" },
        { "device", "explode" },
        { "share", "Myspace", "--text", "hi" },
        { "share", "Twitter", "--frobnicate", "--text", "hi" },
        { "settings", "set", "Zebra", "2" },
        { "settings", "set", "VelloraPictures", "2" },
    };
    for (const auto& words : cases) {
        std::vector<std::string> line = { "--root", device.root().string() };
        line.insert(line.end(), words.begin(), words.end());
        auto run = runTool("vellora", line);
        // The words go into the trace as a JSON array, which keeps the bounds between arguments
        // visible.
        SCOPED_TRACE(nlohmann::json(words).dump() + " " + run.err);
        EXPECT_EQ(run.status, 2);
        // Searching for the bare phrase catches every form of suggestion, quoted, in parentheses
        // or plain.
        EXPECT_EQ(run.err.find("did you mean"), std::string::npos);
    }
    runTool("vellora", { "--root", device.root().string(), "device", "stop" });
}

// Every verb and group has help that exits 0, and no line of any help passes 80 columns
// (counted in characters: the help is all ASCII but for none).
TEST(CliHelp, EveryHelpFitsEightyColumns)
{
    ScratchDevice device;
    auto general = runTool("vellora", { "--root", device.root().string(), "help" });
    // The list of verbs is read from this output, so there is no point in going on without it.
    ASSERT_EQ(general.status, 0);
    // Each verb the general help lists, and each group.
    std::vector<std::vector<std::string>> asked
        = { {}, { "help" }, { "device" }, { "settings" }, { "pasteboard" } };
    std::istringstream lines(general.out);
    bool inVerbs = false;
    for (std::string line; std::getline(lines, line);) {
        // The list runs from the line that is exactly `verbs:` to the next empty line. Within it,
        // an indent of exactly two spaces starts an entry; deeper lines are skipped.
        if (line == "verbs:") {
            inVerbs = true;
        } else if (line.empty()) {
            inVerbs = false;
        } else if (inVerbs && line.starts_with("  ") && line[2] != ' ') {
            std::istringstream words(line);
            std::vector<std::string> verb;
            // Takes leading words made wholly of lowercase letters and hyphens and stops at the
            // first other word: `device set KEY VALUE` gives `device`, `set`, and `tap
            // post|cancel|send` gives `tap`.
            for (std::string word; words >> word && std::regex_match(word, std::regex("[a-z-]+"));)
                verb.push_back(word);
            asked.push_back(verb);
        }
    }
    // Five entries are there from the start, so at least 25 must come from the general help.
    // Without this check, a changed heading or indent would leave the loop below with almost
    // nothing to test, and it would still pass.
    EXPECT_GE(asked.size(), 30u);
    for (const auto& verb : asked) {
        std::vector<std::string> words = { "--root", device.root().string(), "help" };
        words.insert(words.end(), verb.begin(), verb.end());
        auto run = runTool("vellora", words);
        SCOPED_TRACE(nlohmann::json(verb).dump() + "\n" + run.out);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("usage: vellora"), std::string::npos);
        std::istringstream help(run.out);
        for (std::string line; std::getline(help, line);) {
            // Counts the bytes that do not continue a UTF-8 sequence, hence one for each
            // character: `…` is e2 80 a6, and only e2 counts, as 80 and a6 masked with c0 both
            // give 80.
            auto characters
                = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xc0) != 0x80; });
            EXPECT_LE(characters, 80) << line;
        }
    }
}

TEST(CliHelp, TheVersionNamesTheBuild)
{
    ScratchDevice device;
    auto text = runTool("vellora", { "--version" });
    ASSERT_EQ(text.status, 0) << text.err;
    // The whole output must match, final newline included, so an extra line fails. The parentheses
    // hold either a commit with its date, and perhaps the note on changes, or a build date.
    EXPECT_TRUE(std::regex_match(text.out,
        std::regex("vellora [0-9.]+ \\((commit [0-9a-f]{7,} of [0-9]{4}-[0-9]{2}-[0-9]{2}"
                   "(, with changes not committed)?|built [0-9-]+ from a source tree that is no git "
                   "checkout)\\)\n")))
        << text.out;

    auto json = runTool("vellora", { "--json", "--version" });
    ASSERT_EQ(json.status, 0) << json.err;
    // With exceptions turned off, output that is not JSON gives a discarded value, which fails the
    // check below with the output shown.
    auto version = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(version.is_object()) << json.out;
    EXPECT_EQ(version.value("name", ""), "vellora");
    // Position 0 means the text starts this way. The ` (` closes the number, so 1.2 does not pass
    // for 1.20.
    EXPECT_EQ(text.out.find("vellora " + version.value("version", "?") + " ("), 0u);
    // On a missing key, `[]` adds a null, which is no string, so the check goes on to the build
    // date.
    if (version["commit"].is_string()) {
        EXPECT_NE(text.out.find("commit " + version["commit"].get<std::string>() + " of "
                      + version["commitDate"].get<std::string>()),
            std::string::npos);
        // Holds in both directions: the note appears in the text exactly when the flag is true,
        // and a missing flag counts as false.
        EXPECT_EQ(version.value("modified", false), text.out.find("not committed") != std::string::npos);
    } else {
        EXPECT_TRUE(version["buildDate"].is_string());
    }
    // Either order of the words.
    EXPECT_EQ(runTool("vellora", { "--version", "--json" }).out, json.out);
}

} // namespace
