// The person's pasteboard through the machine's faults, with real app processes sharing to
// a real springboard: writes, reads, opens and fsyncs failing (libfiu) at every call and at
// random, a full disk (a small tmpfs), six descriptors, too little memory, a terminating
// signal in the middle of a capture, and two captures at once. Each test puts the person's
// own items on the pasteboard first ("CLIPBOARD-SECRET …") and asserts what the person
// keeps (the pasteboard afterwards, byte for byte, or the items kept aside where the next
// share finds them) and what the person is told (the app's pasteboard event lines).

#include "platform/device/DeviceRoot.h"
#include "platform/uikit/UIPasteboard.h"
#include "shared/Names.h"
#include "tests/support/MachineFaults.h"
#include "tests/support/Patience.h"
#include "tests/support/RunningSpringboard.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/MessageLog.h"
#include "tools/common/TemporaryFolder.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using uikit::PasteboardItem;
using uikit::UIPasteboard;
using vellora::ChildProcess;
using vellora::test::waitFor;
using Words = std::vector<std::string>;

// Only the plain text of the first earlier item holds this marker. The checks search delivered
// texts for it, so no selection a test shares may contain it.
const std::string kSecret = "CLIPBOARD-SECRET";

// The person's own items, on the pasteboard before every share.
std::vector<PasteboardItem> earlierItems()
{
    // Two items, the second with two types, and bytes that include 0 and 255: losing an item,
    // losing a type, or cutting the data at a zero byte each shows up in the comparison.
    return { { { uikit::kUTTypeUTF8PlainText, PlistValue(NSString::fromUTF8(kSecret + " of the person")) } },
        { { uikit::kUTTypeURL, PlistValue(u"https://secret.example/mine") },
            { u"com.example.private", PlistValue(Bytes { 1, 2, 3, 0, 255 }) } } };
}

std::optional<Bytes> fileBytes(const fs::path& path)
{
    // A file that cannot be opened gives nullopt, while an empty one gives empty Bytes, so a
    // missing pasteboard file does not compare equal to an empty one.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

fs::path generalFile()
{
    // Resolved anew at each call against the current device root, so DeviceRoot::setCurrent has to
    // come before the first use.
    return device::DeviceRoot::resolve(device::paths::pasteboard);
}

foundation::Ref<UIPasteboard> keptPasteboard()
{
    // False asks for a lookup that does not make the pasteboard, and the tests read null as
    // nothing kept aside. The test that plants kept items passes true instead.
    return UIPasteboard::pasteboardWithName(vellora::kKeptPasteboardName, false);
}

struct AppRun {
    // Decode it with the wait macros. The starting -1 stays when no process ran, and on Linux it
    // satisfies neither WIFEXITED nor WIFSIGNALED, so a share that did not start cannot pass for
    // one that ended.
    int status = -1; // the wait status
    std::string err;
    std::vector<nlohmann::json> lines; // the pasteboard event lines

    bool told(const std::string& words) const
    {
        // The words must stand within one event's "line" text; a phrase spread over two events is
        // not found. An event without that key counts as empty.
        for (const auto& line : lines)
            if (line.value("line", "").find(words) != std::string::npos)
                return true;
        return false;
    }
    bool toldFatal() const
    {
        // One fatal event is enough, wherever it comes in the run; an event without the flag
        // counts as not fatal.
        for (const auto& line : lines)
            if (line.value("fatal", false))
                return true;
        return false;
    }
    std::string toldText() const
    {
        std::string text;
        for (const auto& line : lines)
            text += line.dump() + "\n";
        return text;
    }
};

// The words that run `tool` of this build on `root` after the shell words `prelude`
// ("ulimit -n 6;"), under `faults` (fiu-run's enable commands) when given.
Words toolWords(const std::string& tool, const fs::path& root, const Words& args,
    const std::string& prelude = {}, const Words& faults = {})
{
    Words command { device::toolPath(tool).string(), "--root", root.string() };
    command.insert(command.end(), args.begin(), args.end());
    // The fault wrapper goes around the tool alone, inside the shell command, so the shell that
    // sets the limits runs without faults.
    if (!faults.empty())
        command = vellora::test::underFiuRun(faults, command);
    // With the prelude "ulimit -n 6;" the shell runs: ulimit -n 6; exec "$@". The last "sh" fills
    // $0; without it the program's path would land there and "$@" would start at --root. The exec
    // keeps the process id, so a signal sent to the child reaches the command and not a waiting
    // shell. The prelude must end in a semicolon, since exec follows it on the same line.
    Words words { "/bin/sh", "-c", prelude + " exec \"$@\"", "sh" };
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

std::vector<nlohmann::json> pasteboardLines(int fd)
{
    std::string text;
    char buffer[4096];
    // Reads until every write end of the pipe is closed, which normally means until the app has
    // ended.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(got));
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    // Cuts the text at newlines; a last piece without one, as a killed app may leave, is dropped.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // The final false turns parse errors into a discarded value instead of an exception. Such
        // a value is not an object, so the next check passes over it.
        auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (line.is_object() && line.value("kind", "") == "pasteboard")
            lines.push_back(std::move(line));
    }
    return lines;
}

// An app process started with the event pipe; `started` runs once it is under way.
AppRun runApp(const Words& words, const std::function<void(ChildProcess&)>& started = {})
{
    int events[2];
    // Close-on-exec keeps both ends out of other children. Two shares can run at once here, and a
    // write end inherited by the other app would hold back the end of file that pasteboardLines
    // waits for.
    if (::pipe2(events, O_CLOEXEC) != 0)
        return {};
    ChildProcess::Options options;
    options.environment = { "VELLORA_FETCH_EVENTS_FD=3" };
    // The write end becomes the child's descriptor 3, the number the environment variable names;
    // the two must change together.
    options.descriptors = { { events[1], 3 } };
    options.nullInput = true;
    options.nullOutput = true;
    auto child = ChildProcess::spawn(words.front(), words, options);
    ::close(events[1]);
    AppRun run;
    // A child that could not be spawned fails the test without ending it: the callback is not run,
    // and the caller gets status -1 and no lines.
    if (!child) {
        ::close(events[0]);
        ADD_FAILURE() << child.error().message;
        return run;
    }
    // The callback runs before the pipe is read, so the app's event lines wait in the pipe's
    // buffer meanwhile. A callback that waits for the app to end relies on those lines fitting
    // there.
    if (started)
        started(*child);
    // Read to the end before waiting: an app blocked on a full pipe would not end, and wait would
    // not return. This process has closed its own write end above, or the read would not finish
    // either.
    run.lines = pasteboardLines(events[0]);
    ::close(events[0]);
    run.status = child->wait();
    return run;
}

using vellora::test::delivered;
using vellora::test::deliveredTexts;

// Each test gets its own device and springboard, but the cases inside one test share them, so
// delivered texts pile up from case to case and putTheEarlierItems resets the pasteboard before
// each.
class PasteboardFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pasteboard calls made in this process must act on the same device as the apps, which are
        // given the root by --root. The springboard is optional so that it starts only after this.
        device::DeviceRoot::setCurrent(m_device.root());
        m_springboard.emplace();
    }
    void TearDown() override { m_springboard.reset(); }

    const fs::path& root() const { return m_device.root(); }

    // The person's items on the pasteboard, nothing kept aside.
    void putTheEarlierItems()
    {
        // Items kept aside by an earlier case would otherwise pass for ones this share had kept.
        UIPasteboard::removePasteboardWithName(vellora::kKeptPasteboardName);
        ASSERT_TRUE(UIPasteboard::generalPasteboard()->writeItems(earlierItems()));
        // Taken right after the write, this is the reference for the later byte comparison. The
        // check that it holds a value matters because two nullopts compare equal.
        m_earlierBytes = fileBytes(generalFile());
        ASSERT_TRUE(m_earlierBytes);
    }

    // A share that goes through, after the one under test: once it has arrived, what the
    // one before sent has arrived too.
    void shareAfterwards(const std::string& text)
    {
        // Runs with no faults and no limits, so a failure here belongs to the state the share
        // before it left behind.
        auto run = runApp(toolWords("app", root(), { "share", "Notes", "--text", text }));
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        EXPECT_TRUE(waitFor([&] { return delivered(text); })) << "the share after it did not arrive";
    }

    // No request ever carried the person's items.
    static void expectNoShareCarriedTheEarlierItems()
    {
        // Looks through everything delivered on this device so far, not only the last share.
        for (const std::string& text : deliveredTexts())
            EXPECT_EQ(text.find(kSecret), std::string::npos)
                << "a share carried the earlier clipboard: " << text;
    }

    // The person has the items back: on the pasteboard as they were, or kept aside (and
    // told so), where `vellora pasteboard restore` puts them back as they were.
    void expectThePersonKeepsTheEarlierItems(const AppRun& run)
    {
        // Both outcomes end at the same check: items kept aside are first compared, then restored
        // with the tool, and after that the general pasteboard must match in either case. Keeping
        // them aside counts only if this run told the person so and named the file.
        if (auto kept = keptPasteboard()) {
            EXPECT_TRUE(run.told("pasteboard not restored") && run.told(kept->filePath().string()))
                << "the items were kept aside, untold: " << run.toldText();
            EXPECT_EQ(kept->readItems().value(), earlierItems());
            auto restore
                = vellora::test::runTool("vellora", { "--root", root().string(), "pasteboard", "restore" });
            EXPECT_EQ(restore.status, 0) << restore.err;
            EXPECT_FALSE(keptPasteboard());
        }
        // Equal items could still be encoded differently, so the file's bytes are compared as
        // well.
        EXPECT_EQ(UIPasteboard::generalPasteboard()->readItems().value(), earlierItems());
        EXPECT_EQ(fileBytes(generalFile()), m_earlierBytes);
    }

    // Declared before the springboard, so the device outlives it even if TearDown is not reached.
    vellora::test::ScratchDevice m_device;
    std::optional<vellora::test::RunningSpringboard> m_springboard;
    std::optional<Bytes> m_earlierBytes;
};

TEST_F(PasteboardFaults, AShareUnderIOFaultsNeverCarriesTheEarlierClipboardAndThePersonKeepsIt)
{
    if (auto why = vellora::test::whyNoFiuRun())
        GTEST_SKIP() << *why;
    struct Case {
        const char* name;
        Words faults;
        std::string prelude;
        int runs;
    };
    // Faults on every call run once; the random mix runs 16 times, since each run fails at other
    // points. Under "ulimit -n 6" the app may use descriptors 0 to 5, and 3 already carries the
    // event lines.
    const Case cases[] = {
        { "every write fails", { "enable name=posix/io/rw/write" }, "", 1 },
        { "every read fails", { "enable name=posix/io/rw/read" }, "", 1 },
        { "every open fails", { "enable name=posix/io/oc/open" }, "", 1 },
        { "every fsync fails", { "enable name=posix/io/sync/fsync" }, "", 1 },
        { "writes, reads, opens, renames and removals fail at random",
            { "enable_random name=posix/io/rw/write,probability=0.3",
                "enable_random name=posix/io/rw/pwrite,probability=0.3",
                "enable_random name=posix/io/rw/read,probability=0.05",
                "enable_random name=posix/io/rw/pread,probability=0.2",
                "enable_random name=posix/io/oc/open,probability=0.05",
                "enable_random name=posix/io/dir/rename,probability=0.3",
                "enable_random name=posix/io/dir/unlink,probability=0.3" },
            "", 16 },
        { "six descriptors", {}, "ulimit -n 6;", 1 },
    };
    // Not reset between cases: the 21 runs share "SELECTION 1" to "SELECTION 21", so delivered()
    // is not asked about a text used by an earlier case.
    int share = 0;
    for (const Case& c : cases) {
        for (int i = 0; i < c.runs; ++i) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(i));
            putTheEarlierItems();
            const std::string selection = "SELECTION " + std::to_string(++share);
            AppRun run = runApp(
                toolWords("app", root(), { "share", "Notes", "--text", selection }, c.prelude, c.faults));
            // Has to come before the checks: that a text was not delivered means something only
            // once a later share has arrived. A share also puts back items kept aside, as the next
            // test shows, so the last check may find them already restored.
            shareAfterwards("after " + selection);
            expectNoShareCarriedTheEarlierItems();
            // Only one direction is checked: a fatal event rules out delivery, while a run without
            // one may or may not have delivered.
            if (run.toldFatal())
                EXPECT_FALSE(delivered(selection))
                    << "told nothing was shared, but it was: " << run.toldText();
            expectThePersonKeepsTheEarlierItems(run);
        }
    }
}

TEST_F(PasteboardFaults, ItemsAShareCouldNotPutBackAreRestoredByTheNextShareOrByThePasteboardVerb)
{
    const std::vector<PasteboardItem> leftOver {
        { { uikit::kUTTypeUTF8PlainText, PlistValue(u"OLD SELECTION") } }
    };
    for (const std::string way : { "the next share", "vellora pasteboard restore" }) {
        SCOPED_TRACE(way);
        // Also records the reference bytes, so it must run before the left-over selection replaces
        // the general pasteboard.
        putTheEarlierItems();
        // As a capture that could not put the items back leaves them.
        ASSERT_TRUE(
            UIPasteboard::pasteboardWithName(vellora::kKeptPasteboardName, true)->writeItems(earlierItems()));
        ASSERT_TRUE(UIPasteboard::generalPasteboard()->writeItems(leftOver));

        // Showing must not restore: both ways below still need the kept items in place.
        auto shown = vellora::test::runTool("vellora", { "--root", root().string(), "pasteboard" });
        EXPECT_NE(shown.out.find("OLD SELECTION"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(kSecret), std::string::npos)
            << "the kept items are not shown: " << shown.out;
        EXPECT_NE(shown.out.find("pasteboard restore"), std::string::npos) << shown.out;

        if (way == "the next share") {
            AppRun run = runApp(toolWords("app", root(), { "share", "Notes", "--text", "NEXT SHARE" }));
            EXPECT_TRUE(waitFor([] { return delivered("NEXT SHARE"); }));
            EXPECT_TRUE(run.told("pasteboard restored")) << run.toldText();
            EXPECT_FALSE(run.toldFatal()) << run.toldText();
        } else {
            auto restore
                = vellora::test::runTool("vellora", { "--root", root().string(), "pasteboard", "restore" });
            EXPECT_EQ(restore.status, 0) << restore.err;
        }
        EXPECT_FALSE(keptPasteboard());
        EXPECT_EQ(UIPasteboard::generalPasteboard()->readItems().value(), earlierItems());
        EXPECT_EQ(fileBytes(generalFile()), m_earlierBytes);
    }
}

// A selection large enough that its copy and its reading take a while.
fs::path largeSelectionFile(const fs::path& folder, std::size_t bytes, char fill)
{
    // The fill character is part of the name, so two selections in one folder do not overwrite
    // each other. The file holds the given number of characters plus the four of " end", and is
    // closed before the path is returned.
    fs::path file = folder / ("selection-" + std::string(1, fill) + ".txt");
    std::ofstream(file, std::ios::binary) << std::string(bytes, fill) << " end";
    return file;
}

TEST_F(PasteboardFaults, OutOfMemoryOrATerminatingSignalBetweenCopyAndRestorePutsTheItemsBackFirst)
{
    vellora::TemporaryFolder folder("vellora-large-selection");
    const fs::path selection = largeSelectionFile(folder.path(), 27 << 20, 'x');
    {
        SCOPED_TRACE("out of memory");
        // Under limits from too small for the copy to enough for the whole share: somewhere
        // a std::bad_alloc comes between the copy and the restore.
        for (long kib : { 120000L, 160000L, 200000L, 260000L, 400000L }) {
            // The limit is on address space, in KiB: 120000 is about 117 MiB, against a selection
            // of 27 MiB. Where memory runs out differs with each limit, so only what holds for all
            // of them is checked: nothing leaked, and the items kept.
            SCOPED_TRACE("ulimit -v " + std::to_string(kib));
            putTheEarlierItems();
            AppRun run
                = runApp(toolWords("app", root(), { "share", "Notes", "--text-file", selection.string() },
                    "ulimit -v " + std::to_string(kib) + ";"));
            expectNoShareCarriedTheEarlierItems();
            expectThePersonKeepsTheEarlierItems(run);
        }
    }
    for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        putTheEarlierItems();
        AppRun run = runApp(toolWords("app", root(), { "share", "Notes", "--text-file", selection.string() }),
            [&](ChildProcess& app) {
                // The items are kept aside before the copy: from then on the span is open.
                EXPECT_TRUE(waitFor([&] { return keptPasteboard() != nullptr || app.ended(); }));
                app.kill(signal);
            });
        // Either ending is accepted, because the app may finish its share before the signal takes
        // effect.
        EXPECT_TRUE(WIFSIGNALED(run.status) || WIFEXITED(run.status));
        expectNoShareCarriedTheEarlierItems();
        // Checked before the helper below, which would accept items kept aside and restore them
        // itself. No share follows here, so the app must have put them back on its own.
        EXPECT_FALSE(keptPasteboard()) << "the items were not put back before the end";
        expectThePersonKeepsTheEarlierItems(run);
    }
}

TEST_F(PasteboardFaults, TwoSharesAtOnceEachCarryTheirOwnTextAndLeaveThePasteboardAsItWas)
{
    vellora::TemporaryFolder folder("vellora-two-selections");
    const fs::path first = largeSelectionFile(folder.path(), 2 << 20, 'a');
    const fs::path second = largeSelectionFile(folder.path(), 2 << 20, 'b');
    const std::string firstText = std::string(2 << 20, 'a') + " end",
                      secondText = std::string(2 << 20, 'b') + " end";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        putTheEarlierItems();
        // Texts of earlier rounds stay delivered; only those past this count belong to this round.
        const std::size_t before = deliveredTexts().size();
        AppRun other;
        AppRun run = runApp(toolWords("app", root(), { "share", "Notes", "--text-file", first.string() }),
            [&](ChildProcess&) {
                // Started from the first app's callback, so the second share runs to its end
                // before the first one's event lines are read.
                other
                    = runApp(toolWords("app", root(), { "share", "Notes", "--text-file", second.string() }));
            });
        ASSERT_TRUE(waitFor([&] { return deliveredTexts().size() >= before + 2; }));
        auto texts = deliveredTexts();
        std::vector<std::string> these(texts.begin() + long(before), texts.end());
        // Arrival order is open. Sorting puts the text of a's before the text of b's, so index 0
        // is the first share's whichever came first.
        std::sort(these.begin(), these.end());
        ASSERT_EQ(these.size(), 2u);
        // Compared inside EXPECT_TRUE and cut to 40 characters, so a failure does not print two
        // texts of 2 MiB each.
        EXPECT_TRUE(these[0] == firstText) << "the first share carried " << these[0].substr(0, 40) << "…";
        EXPECT_TRUE(these[1] == secondText) << "the second share carried " << these[1].substr(0, 40) << "…";
        expectThePersonKeepsTheEarlierItems(run);
    }
}

TEST(PasteboardFullDisk, ACopyThatDoesNotFitSendsNothingAndSaysSo)
{
    vellora::TemporaryFolder parent("vellora-full-disk");
    vellora::test::SmallTmpfs disk(parent.path(), std::size_t(48) << 20);
    if (disk.path().empty())
        GTEST_SKIP() << disk.error();
    const fs::path root = disk.path() / "root";
    auto started = vellora::test::runTool("vellora", { "--root", root.string(), "device", "start" });
    ASSERT_EQ(started.status, 0) << started.err;
    device::DeviceRoot::setCurrent(root);
    // Declared after the disk, so it is destroyed first: the springboard is stopped while its root
    // still exists, also when an ASSERT leaves the test early.
    struct Stop {
        fs::path root;
        ~Stop() { vellora::test::runTool("vellora", { "--root", root.string(), "device", "stop" }); }
    } stop { root };

    ASSERT_TRUE(UIPasteboard::generalPasteboard()->writeItems(earlierItems()));
    const auto earlierBytes = fileBytes(generalFile());
    vellora::TemporaryFolder folder("vellora-large-selection");
    // Written to a folder outside the small disk, so the 4 MiB selection takes none of its room;
    // the copy then faces only the 256 KiB left free below.
    const fs::path selection = largeSelectionFile(folder.path(), 4 << 20, 'z');
    // Room for the items kept aside, none for the copy.
    disk.fill(256 << 10);

    AppRun run = runApp(toolWords("app", root, { "share", "Notes", "--text-file", selection.string() }));
    EXPECT_TRUE(run.told("not shared: the copy did not reach the pasteboard (")) << run.toldText();
    EXPECT_TRUE(run.told("no space left on the device (" + generalFile().string() + ")")) << run.toldText();
    EXPECT_TRUE(run.toldFatal());
    // The failed copy must leave the old file whole, not cut short or half replaced, and with
    // nothing left to restore no kept items may remain.
    EXPECT_EQ(fileBytes(generalFile()), earlierBytes);
    EXPECT_FALSE(keptPasteboard());

    // Gives the room back, so the next share shows that the failure left nothing behind that
    // blocks later ones.
    fs::remove(disk.path() / "filler");
    auto after = runApp(toolWords("app", root, { "share", "Notes", "--text", "after the full disk" }));
    ASSERT_TRUE(waitFor([] { return delivered("after the full disk"); }));
    // Searched only after the later share has arrived, so a late delivery of the failed one would
    // be seen. Four z's in a row mark any part of its selection.
    for (const std::string& text : deliveredTexts())
        EXPECT_TRUE(text.find(kSecret) == std::string::npos && text.find("zzzz") == std::string::npos)
            << text.substr(0, 60);
    EXPECT_EQ(fileBytes(generalFile()), earlierBytes);
}

} // namespace
