// What `vellora` says is what happened. One table of exit statuses for every verb: 0 it
// happened, 1 it did not, 2 bad usage or a bad root, and then nothing was made or started;
// an outcome line that tells what a share left out and why; and a share stopped by a
// signal leaves nothing of it running, and nothing of it happens afterwards.

#include "platform/device/DeviceRoot.h"
#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/LoopbackHttpServer.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;
using vellora::test::runTool;
using vellora::test::ToolRun;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The processes whose parent is `parent` and whose name is `name`, those ended and
// waiting to be reaped left out.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        std::string stat = pid > 0 ? readAll(entry.path() / "stat") : std::string();
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != name)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z')
            found.push_back(pid);
    }
    return found;
}

bool running(pid_t pid)
{
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// Every usage error is exit 2 and changes nothing: a fresh root stays unmade, an installed
// one whose springboard is stopped stays stopped.
TEST(CliExitStatus, EveryUsageErrorIsTwoBeforeAnythingIsMadeOrStarted)
{
    RoadDevice device;
    RoadSite site;
    const std::string text = site.file("words.txt", "words").string();
    const std::string folder = fs::path(text).parent_path().string();
    const std::string notImage = site.file("not-an-image.png", "plain words").string();
    const std::string fresh = device.root().string() + "-fresh";
    ASSERT_EQ(device.vellora({ "device", "stop" }).status, 0);
    struct Case {
        std::vector<std::string> words;
        std::string says;
    };
    const std::vector<Case> cases = {
        { { "share", "Twitter", "--txt", "hi" }, "did you mean '--text'?" },
        { { "share", "Twitter", "--bogus", "hi" }, "unknown selection option '--bogus'" },
        { { "share", "Twitter", "--text" }, "--text needs a value" },
        { { "share", "Twitter", "--web", folder + "/missing.html", "--page-url", "https://e.example/" },
            "missing.html" },
        { { "share", "Twitter", "--image", notImage }, "not a PNG, JPEG or GIF image" },
        { { "share", "Twitter", "--url", "notaurl" }, "--url notaurl: not an absolute address" },
        { { "share", "Notes", "--text-file", folder }, "is a folder, not a file" },
        { { "share", "Notes", "--text-file", folder + "/no/such/x.txt" }, "no such file" },
        { { "share", "Notes", "--text", "hi", "--url", "https://e.example/", "--image", folder },
            "--image " + folder },
        { { "menu", "--txt", "hi" }, "did you mean '--text'?" },
        { { "menu", "--url", "notaurl" }, "not an absolute address" },
        { { "view", "--screenshot", folder }, "is a folder" },
        { { "view", "--screenshot", "/no/such/folder/x.png" }, "/no/such/folder does not exist" },
    };
    for (const auto& c : cases) {
        for (const std::string& root : { fresh, device.root().string() }) {
            std::vector<std::string> line = { "--root", root };
            line.insert(line.end(), c.words.begin(), c.words.end());
            ToolRun run = runTool("vellora", line);
            SCOPED_TRACE(json(line).dump() + " " + run.err);
            EXPECT_EQ(run.status, 2);
            EXPECT_NE(run.err.find(c.says), std::string::npos);
            EXPECT_FALSE(fs::exists(fresh));
            device::DeviceRoot::setCurrent(device.root());
            EXPECT_FALSE(device::springboardStatus().running);
        }
    }
    // A root that is a file is as bad as a folder of other things.
    for (const std::string& root : { text, folder }) {
        ToolRun run = runTool("vellora", { "--root", root, "device", "status" });
        SCOPED_TRACE(root + " " + run.err);
        EXPECT_EQ(run.status, 2);
    }
}

// What did not happen is 1 and says why; what happened is 0 and says what of the share
// arrived, with what was left out and why.
TEST(CliExitStatus, EachOutcomeHasItsStatusAndItsReason)
{
    RoadDevice device;
    RoadSite site;
    std::string good = vellora::test::pngBytes(4, 4, 200, 40, 40);
    // Its header is whole, its pixels are not.
    std::string damaged = vellora::test::pngBytes(4, 4, 40, 200, 40);
    for (std::size_t i = 41; i + 12 < damaged.size(); ++i)
        damaged[i] = char(0x5A);
    site.image("/good.png", good);
    site.image("/damaged.png", damaged);
    auto page = site.page("/two.html",
        "<html><body><p>Two pictures</p><img src=\"" + site.url("/good.png") + "\"><img src=\""
            + site.url("/damaged.png") + "\"></body></html>");
    const std::string longText(200, 't');
    std::vector<std::string> pageShare = { "share", "Twitter" };
    pageShare.insert(pageShare.end(), page.begin(), page.end());
    auto setting = [&](const std::string& value) {
        return std::vector<std::string> { "settings", "set", "AMPluginEnabled-VLNotes", value };
    };

    enum class After { Nothing, WindowGone, Cancel };
    struct Step {
        std::vector<std::string> words;
        int status;
        std::string says; // a part of the last line on stderr
        After after = After::Nothing; // Cancel: the composer, then its window gone
    };
    const std::vector<Step> steps = {
        { { "tap", "post" }, 1, "no composer is open" },
        { { "share", "Notes", "--text", "hi" }, 0, "note written" },
        { { "share", "Twitter", "--text", longText }, 0,
            "post sheet open: 140 characters (cut from 200: the sheet takes no more)" },
        // Dropped, and the open sheet closed.
        { { "share", "Mail", "--text", "hi" }, 1, "dropped: a composer is open", After::WindowGone },
        { { "share", "Twitter", "--text", "again" }, 0, "post sheet open: 5 characters" },
        // Dropped too, and closing the sheet; only sent, and so not told.
        { { "share", "Mail", "--no-wait", "--text", "not waited for" }, 0, "", After::WindowGone },
        { { "tap", "send" }, 1, "no composer is open" },
        { setting("false"), 0, "" },
        { { "share", "Notes", "--text", "hi" }, 1, "offers no Notes entry" },
        { setting("true"), 0, "" },
        { pageShare, 0,
            "1 image (1 left out: the picture of " + site.url("/damaged.png")
                + ": its picture data does not decode)",
            After::Cancel },
    };
    for (const auto& step : steps) {
        ToolRun run = device.vellora(step.words);
        SCOPED_TRACE(json(step.words).dump() + " " + run.err);
        EXPECT_EQ(run.status, step.status);
        auto lines = vellora::test::linesOf(run.err);
        if (!step.says.empty()) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(step.says), std::string::npos);
        } else if (step.status == 0) {
            EXPECT_EQ(run.err, "");
        }
        if (step.after == After::Cancel)
            EXPECT_EQ(device.vellora({ "tap", "cancel" }).status, 0);
        if (step.after != After::Nothing)
            EXPECT_TRUE(device.composeWindowGone());
    }
}

// A store or a lock the device cannot use: the command fails naming it, and springboard's
// log tells what it lost, once for a spell of failures.
TEST(CliExitStatus, WhatTheDeviceCouldNotWriteIsToldByTheCommandAndTheLog)
{
    RoadDevice device;
    device::DeviceRoot::setCurrent(device.root());
    const fs::path notes = device::DeviceRoot::resolve(device::paths::notesDatabase);
    const fs::path messages = device::DeviceRoot::resolve(device::paths::messageLog);
    const fs::path log = device::DeviceRoot::resolve("/private/var/log/springboard.log");
    ASSERT_EQ(device.vellora({ "device", "stop" }).status, 0);
    fs::create_directories(notes.parent_path());
    fs::remove(notes);
    fs::create_directory(notes);
    fs::remove(messages);
    fs::create_directory(messages);

    ToolRun note = device.vellora({ "share", "Notes", "--text", "into a folder" });
    EXPECT_EQ(note.status, 1);
    EXPECT_NE(note.err.find("note not written: "), std::string::npos) << note.err;
    EXPECT_NE(note.err.find(notes.string()), std::string::npos) << note.err;
    EXPECT_EQ(device.vellora({ "share", "Reminders", "--text", "second" }).status, 0);
    EXPECT_TRUE(vellora::test::waitFor([&] {
        return readAll(log).find("was not saved") != std::string::npos;
    })) << readAll(log);
    EXPECT_EQ(countOf(readAll(log), "the message log lost a line"), 1u) << readAll(log);
    fs::remove(messages);
    EXPECT_EQ(device.vellora({ "share", "Reminders", "--text", "third" }).status, 0);
    EXPECT_NE(readAll(log).find("the message log is written again; 2 lines were lost"), std::string::npos)
        << readAll(log);
    ASSERT_EQ(device.vellora({ "device", "stop" }).status, 0);
    fs::remove(notes);

    // The pasteboard's lock made a link to elsewhere: the copy is not made, and said so.
    ASSERT_EQ(device.vellora({ "pasteboard", "set", "--text", "first" }).status, 0);
    const fs::path board = device::DeviceRoot::resolve(device::paths::pasteboard);
    const fs::path lock = board.parent_path() / "general.lock";
    ASSERT_TRUE(fs::exists(lock));
    fs::remove(lock);
    fs::create_symlink(device.root() / "elsewhere.lock", lock);
    ToolRun set = device.vellora({ "pasteboard", "set", "--text", "second" });
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.err.find("the copy did not reach the pasteboard"), std::string::npos) << set.err;
    EXPECT_NE(set.err.find(lock.string()), std::string::npos) << set.err;
    EXPECT_FALSE(fs::exists(device.root() / "elsewhere.lock"));
    fs::remove(lock);
}

// A share stopped while its image fetch hangs: its app goes with the command, which says
// the share was cancelled and exits 128 + the signal; past the fetch's time-out nothing
// of it has reached springboard.
TEST(CliExitStatus, ASignalToTheCommandEndsItsShareAndNothingOfItHappensLater)
{
    ::setenv("VELLORA_FETCH_TIMEOUT", "1", 1);
    RoadDevice device;
    RoadSite site;
    vellora::LoopbackHttpServer silent;
    silent.stall("/never.png");
    auto page = site.page(
        "/hang.html", "<html><body><p>Hang</p><img src=\"" + silent.url("/never.png") + "\"></body></html>");
    auto started = device.vellora({ "device", "start" });
    ASSERT_EQ(started.status, 0) << started.err;
    for (int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        std::vector<std::string> argv = { "vellora", "--root", device.root().string(), "share", "Notes" };
        argv.insert(argv.end(), page.begin(), page.end());
        vellora::ChildProcess::Options options;
        options.pipeErrors = true;
        options.nullInput = true;
        auto share = vellora::ChildProcess::spawn(device::toolPath("vellora"), argv, options);
        ASSERT_TRUE(share) << share.error().message;
        std::size_t asked = silent.requests().size();
        ASSERT_TRUE(vellora::test::waitFor([&] { return silent.requests().size() > asked; }));
        // The fetch is the app's; /proc may show it a moment after the server heard it.
        std::vector<pid_t> apps;
        ASSERT_TRUE(vellora::test::waitFor([&] {
            apps = childrenNamed(share->pid(), "app");
            return apps.size() == 1;
        })) << apps.size()
            << " apps under vellora " << share->pid();
        share->kill(signal);
        std::string err;
        char buffer[512];
        for (ssize_t got; (got = ::read(share->errors(), buffer, sizeof buffer)) > 0;)
            err.append(buffer, std::size_t(got));
        int status = share->wait();
        ASSERT_TRUE(WIFEXITED(status))
            << "vellora ended by signal " << WTERMSIG(status) << "; it said: " << err;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << err;
        EXPECT_NE(err.find("share cancelled by SIG"), std::string::npos) << err;
        EXPECT_NE(err.find("nothing was shared"), std::string::npos) << err;
        EXPECT_FALSE(running(apps[0]));
    }
    // Well past the fetch's time-out: the share that was stopped never arrives.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(device.deliveredCount(), 0u);
    EXPECT_EQ(device.ask({ "notes" }).size(), 0u);
    ::unsetenv("VELLORA_FETCH_TIMEOUT");
}

} // namespace
