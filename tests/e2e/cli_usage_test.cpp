// `vellora`'s exit status and what a bad command leaves behind: bad usage and bad input are
// exit 2 and change nothing (no root installed, no springboard started); a folder that is
// no device root is refused alike by every verb. And the text of a share may come from a
// file or from standard input, past what a command line can carry.

#include "tests/support/ScratchDevice.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using vellora::test::runTool;
using vellora::test::ScratchDevice;

// Each command line is run against a root that doesn't exist yet, so that anything installed
// before the words were checked would show up as a new folder.
TEST(CliUsage, BadUsageIsExitTwoAndChangesNothing)
{
    ScratchDevice scratch; // only for a folder that goes away
    // A sibling of the scratch root that nothing here creates. The scratch device's own root
    // wouldn't do, as the check below needs a path that is absent.
    fs::path root = scratch.root().parent_path() / (scratch.root().filename().string() + "-untouched");
    // The rows cover missing words, unknown words, surplus words and values that don't fit. Some
    // are one step from valid: "Twiter" is a misspelt service, while the row with "Twitter" spelt
    // right lacks anything to share.
    const std::vector<std::vector<std::string>> cases = {
        { "tap" },
        { "tap", "like" },
        { "screen", "--bogus" },
        { "rotate", "5" },
        { "share" },
        { "share", "Twiter", "--text", "hi" },
        { "share", "Twitter" },
        { "share", "Notes", "--web", "page.html", "--page-url", "notaurl" },
        { "menu" },
        { "menu", "--text-file" },
        { "pasteboard", "set", "--no-copy", "--text", "hi" },
        { "pasteboard", "clear", "now" },
        { "settings", "set", "VelloraImages", "many" },
        { "settings", "unset", "Nope" },
        { "device", "get", "nope" },
        { "device", "set", "nope", "1" },
        { "device", "start", "now" },
        { "device", "stop", "now" },
        { "notes", "all" },
        { "log", "all" },
        { "sample-archive" },
        { "frobnicate" },
    };
    for (const auto& words : cases) {
        std::vector<std::string> line = { "--root", root.string() };
        line.insert(line.end(), words.begin(), words.end());
        auto run = runTool("vellora", line);
        // Set after the run so that a failure shows both the words and what the tool answered.
        SCOPED_TRACE(nlohmann::json(words).dump() + " " + run.err);
        EXPECT_EQ(run.status, 2);
        // Exactly one newline: the complaint is a single line, with no usage text after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        // Checked after each row, and the folder is never removed in between, so the first row
        // reported here is the one that created it.
        EXPECT_FALSE(fs::exists(root));
    }
}

TEST(CliUsage, AFolderThatIsNoDeviceRootIsBadInputForEveryVerb)
{
    ScratchDevice scratch;
    fs::path folder = scratch.root().parent_path() / (scratch.root().filename().string() + "-other");
    fs::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the tool runs.
    std::ofstream(folder / "mine.txt") << "not a phone\n";
    for (const auto& words : std::vector<std::vector<std::string>> {
             { "device", "status" }, { "device", "reset" }, { "notes" }, { "screen" } }) {
        std::vector<std::string> line = { "--root", folder.string() };
        line.insert(line.end(), words.begin(), words.end());
        auto run = runTool("vellora", line);
        SCOPED_TRACE(words[0] + " " + run.err);
        EXPECT_EQ(run.status, 2);
        // Matters most for "device reset", where a folder wrongly taken for a device root could
        // lose its contents.
        EXPECT_TRUE(fs::exists(folder / "mine.txt"));
    }
    fs::remove_all(folder);
}

// Covers --text-file with a long text, --text - with standard input, and a file that can't be
// read, which counts as bad input and exits 2.
TEST(CliUsage, TheTextComesFromAFileOrStandardInput)
{
    ScratchDevice device;
    // Longer than one word of a command line may be.
    std::string text = "Harbour log\n" + std::string(200 * 1024, 'w') + "\nend";
    // 12 + 204800 + 4 = 204816 bytes, while Linux allows 128 KiB for a single argument, so this
    // text can't be passed with --text.
    fs::path file = device.root().parent_path() / (device.root().filename().string() + "-text.txt");
    std::ofstream(file, std::ios::binary) << text;
    auto root = device.root().string();

    auto copied = runTool("vellora", { "--root", root, "pasteboard", "set", "--text-file", file.string() });
    ASSERT_EQ(copied.status, 0) << copied.err;
    auto board = nlohmann::json::parse(runTool("vellora", { "--root", root, "--json", "pasteboard" }).out);
    EXPECT_NE(board.dump().find("Harbour log"), std::string::npos);

    // The last argument is what the tool reads on standard input. --wait holds the command until
    // the outcome is known, so the note can be read back straight after.
    auto shared = runTool("vellora", { "--root", root, "share", "Notes", "--wait", "--text", "-" }, "From the quay\nat six");
    EXPECT_EQ(shared.status, 0) << shared.err;
    auto notes = nlohmann::json::parse(runTool("vellora", { "--root", root, "--json", "notes" }).out);
    ASSERT_EQ(notes.size(), 1u);
    // The title is the first line of the text, so "at six" isn't part of it.
    EXPECT_EQ(notes[0].value("title", ""), "From the quay");

    auto missing = runTool("vellora", { "--root", root, "share", "Notes", "--text-file", "/nonexistent/t.txt" });
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--text-file /nonexistent/t.txt"), std::string::npos) << missing.err;
    runTool("vellora", { "--root", root, "device", "stop" });
    fs::remove(file);
}

// These shares are well formed but the device can't offer the service, so they exit 1 rather than
// 2, and the message must name the setting responsible.
TEST(CliUsage, AMissingEntryIsBlamedOnItsCause)
{
    ScratchDevice device;
    auto root = device.root().string();
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> share;
        std::string cause;
    };
    // The settings pile up on one device, so order matters. The second row lifts cfVersion from
    // 800 to 847.2, the lowest version not refused as too old; without that, the first cause would
    // still hold for the rows after it. The account and mail settings stay changed too, but the
    // rows that follow them use other services.
    const std::vector<Case> cases = {
        { { "device", "set", "cfVersion", "800" }, { "Notes", "--text", "hi" }, "below CoreFoundation 847.2" },
        { { "device", "set", "cfVersion", "847.2" }, { "Notes", "--text", "hi", "--no-copy" }, "the view cannot copy" },
        { { "device", "set", "socialAccounts", "Facebook" }, { "Twitter", "--text", "hi" }, "no Twitter account" },
        { { "device", "set", "canSendMail", "false" }, { "Mail", "--text", "hi" }, "cannot send mail" },
        { { "settings", "set", "AMPluginEnabled-VLNotes", "false" }, { "Notes", "--text", "hi" }, "switched off in Settings" },
    };
    for (const auto& c : cases) {
        std::vector<std::string> before = { "--root", root };
        before.insert(before.end(), c.before.begin(), c.before.end());
        // An ASSERT, since a setting that wasn't applied would leave the share below to be judged
        // against the wrong device state.
        ASSERT_EQ(runTool("vellora", before).status, 0);
        std::vector<std::string> share = { "--root", root, "share" };
        share.insert(share.end(), c.share.begin(), c.share.end());
        auto run = runTool("vellora", share);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.cause), std::string::npos);
    }
    runTool("vellora", { "--root", root, "device", "stop" });
}

} // namespace
