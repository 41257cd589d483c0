// The device root and every file of the device are the person's own: a root someone else
// made, or one others can write to, is refused before anything of it runs; nothing is
// written through a link put in a writer's place; a library others could change is not
// loaded; a pid file that cannot be read never passes for "no springboard"; and on a full
// disk the verbs that only read still work.

#include "platform/device/DeviceRoot.h"
#include "tests/support/MachineFaults.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using vellora::ChildProcess;
using vellora::TemporaryFolder;
using vellora::test::ScratchDevice;
using vellora::test::ToolRun;

// Absolute paths as the phone sees them. ScratchDevice::resolve turns them into paths under the
// root; where a test has only the root, it writes root / path.substr(1), because fs::path's /
// drops its left side when the right side is absolute: root / "/private/var" would be plain
// "/private/var".
constexpr std::string_view kSettingsFile
    = "/var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist";
constexpr std::string_view kPidFile = "/private/var/run/vellora/springboard.pid";
constexpr std::string_view kLog = "/private/var/log/springboard.log";
constexpr std::string_view kComposer = "/Library/MobileSubstrate/DynamicLibraries/VelloraComposer.dylib";

// A file that is missing or cannot be opened reads as an empty string, with no error. pidIn and
// isAlive build on that.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tests set VELLORA_PLANTED_MARK to a path of their own and take a file appearing there as the
// sign that this library was loaded and ran.
fs::path plantedLibrary()
{
    return device::libraryDirectory() / "planted_library.so";
}

// Runs `words` (a program found on PATH, and its arguments) with `environment` added.
ToolRun runWords(std::vector<std::string> words, std::vector<std::string> environment = {})
{
    // The words become env's own argv, so its name must come first; env then looks the next word
    // up on PATH and runs it with the rest as arguments.
    words.insert(words.begin(), "env");
    ChildProcess::Options options;
    options.environment = std::move(environment);
    return ChildProcess::run("/usr/bin/env", words, {}, options);
}

// Kept apart from vellora() so that a test can put another program in front of the same command
// line, as the pid file test does with fiu-run.
std::vector<std::string> velloraWords(const fs::path& root, const std::vector<std::string>& verb)
{
    std::vector<std::string> words = { device::toolPath("vellora").string(), "--root", root.string() };
    words.insert(words.end(), verb.begin(), verb.end());
    return words;
}

ToolRun vellora(
    const fs::path& root, const std::vector<std::string>& verb, std::vector<std::string> environment = {})
{
    return runWords(velloraWords(root, verb), std::move(environment));
}

// A missing, empty or non-numeric file gives 0, which isAlive never takes for a process.
int pidIn(const fs::path& pidFile)
{
    return std::atoi(readFile(pidFile).c_str());
}

bool isAlive(int pid)
{
    // Signal 0 only asks whether the process exists. The pid > 0 guard matters because kill(0, 0)
    // addresses the caller's own process group and would succeed. A zombie still answers kill, so
    // its state is read too: /proc/<pid>/stat has the form "123 (name) Z ...", and ") Z" marks one
    // that has ended but was not yet reaped.
    return pid > 0 && ::kill(pid, 0) == 0
        && readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// Uses lstat, so a link reports itself and not its target. A failure gives 0, which is no file
// type at all.
mode_t modeOf(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// Stops the device of `root` at the end of a test, whatever happened.
struct StopsAtTheEnd {
    fs::path root;
    // Runs on a failed ASSERT too, since that returns from the test body. Declare the object after
    // whatever owns the root: locals are destroyed in reverse order, so the device is stopped
    // while its folder still exists. The status is dropped because there may be nothing to stop.
    ~StopsAtTheEnd() { (void)vellora(root, { "device", "stop" }); }
};

TEST(DeviceRoot, ARootMadeByAnotherUserIsRefusedAndNothingPlantedInItRuns)
{
    if (auto why = vellora::test::whyNoSecondUser())
        GTEST_SKIP() << *why;
    TemporaryFolder mine("vellora-person");
    // A folder everyone may make things in, as the system's temporary folder is.
    TemporaryFolder shared("vellora-shared");
    // 01777 lets anyone create entries, while the sticky bit keeps users from removing each
    // other's. The second user can therefore make `root` here and own it.
    fs::permissions(shared.path(), fs::perms(01777));
    const fs::path root = shared.path() / "device";
    const fs::path precious = mine.path() / "precious";
    std::ofstream(precious) << "the person's own\n";
    const fs::path mark = mine.path() / "planted-ran";

    // The other user lays the trap: a library where springboard loads them, and a link
    // where the pid file's new copy is written.
    const std::string plant = "mkdir -p '" + root.string() + "/Library/MobileSubstrate/DynamicLibraries' '"
        + root.string() + "/private/var/run/vellora' && cp '" + plantedLibrary().string() + "' '"
        + root.string() + "/Library/MobileSubstrate/DynamicLibraries/Planted.dylib' && ln -s '"
        + precious.string() + "' '" + root.string() + "/private/var/run/vellora/springboard.pid.new'";
    // The steps are joined by &&, so status 0 means that the whole trap is in place. Making a link
    // needs no access to its target, so the other user can point one at `precious` in the person's
    // folder.
    ToolRun planted = runWords(vellora::test::asSecondUser({ "sh", "-c", plant }));
    ASSERT_EQ(planted.status, 0) << planted.err;

    for (const std::vector<std::string>& verb :
        { std::vector<std::string> { "share", "Notes", "--text", "hi" },
            std::vector<std::string> { "device", "start" },
            std::vector<std::string> { "device", "status" } }) {
        SCOPED_TRACE(verb[0] + " " + verb[1]);
        ToolRun run = vellora(root, verb, { "VELLORA_PLANTED_MARK=" + mark.string() });
        // Status 2 is the refusal of a root, here and in the next test; operations that fail on a
        // sound root (the unreadable pid file, the full disk) give 1.
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("the device root " + root.string() + " belongs to nobody"), std::string::npos)
            << run.err;
    }
    EXPECT_FALSE(fs::exists(mark)) << "a process of the person ran the planted library";
    // A start that wrote the pid file's new copy through the planted link would have replaced this
    // text.
    EXPECT_EQ(readFile(precious), "the person's own\n");
    EXPECT_FALSE(fs::exists(root / kPidFile.substr(1)));
}

TEST(DeviceRoot, ARootOrAFolderOfItThatOthersCanWriteIsRefusedBeforeAnythingStarts)
{
    struct Case {
        const char* name;
        std::string_view phonePath; // empty: the root itself
        fs::perms mode;
        const char* modeText;
    };
    // The modes tell the wordings apart: 0770 gives write to the group alone; 0757 gives the group
    // 5 (read and enter) and others 7, so only others can write; 0777 gives it to both.
    const Case cases[] = {
        { "the root, open to all", "", fs::perms(0777), "writable by group and others (mode 0777)" },
        { "the root, open to its group", "", fs::perms(0770), "writable by its group (mode 0770)" },
        { "the substrate's libraries", "/Library/MobileSubstrate/DynamicLibraries", fs::perms(0777),
            "(mode 0777)" },
        { "the run folder", "/private/var/run/vellora", fs::perms(0757), "writable by others (mode 0757)" },
        { "the settings folder", "/var/mobile/Library/Preferences", fs::perms(0775), "(mode 0775)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, so that the one loosened folder is the only reason for a
        // refusal.
        ScratchDevice device;
        const fs::path folder = c.phonePath.empty() ? device.root() : device.resolve(c.phonePath);
        fs::permissions(folder, c.mode);
        for (const std::vector<std::string>& verb : { std::vector<std::string> { "device", "status" },
                 std::vector<std::string> { "share", "Notes", "--text", "hi" } }) {
            ToolRun run = vellora(device.root(), verb);
            EXPECT_EQ(run.status, 2) << run.err;
            // The message has to name the loose folder itself, which is the root only in the first
            // two cases.
            EXPECT_NE(run.err.find(folder.string()), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.modeText), std::string::npos) << run.err;
        }
        EXPECT_FALSE(fs::exists(device.resolve(kPidFile))) << "springboard was started";
        fs::permissions(folder, fs::perms(0700));
    }
}

TEST(DeviceRoot, ALinkInAWritersPlaceIsRefusedAndWhatItPointsAtIsLeftAlone)
{
    struct Case {
        const char* name;
        std::string phonePath;
        std::vector<std::string> verb;
        const char* errorMentions; // what the verb's refusal says; null where the writer drops it silently
    };
    // The notes store comes twice because reading and writing meet the link differently: `notes`
    // has to report it, while for `share` only the target is checked. Where errorMentions is null,
    // the verb's status and output are not looked at.
    const std::vector<Case> cases = {
        { "the pid file's new copy", std::string(kPidFile) + ".new", { "device", "start" }, "symbolic link" },
        { "springboard's log", std::string(kLog), { "device", "start" }, "symbolic link" },
        { "the start lock", "/private/var/run/vellora/springboard.lock", { "device", "start" },
            "symbolic link" },
        { "the message log", "/private/var/vellora/messages.log", { "share", "Notes", "--text", "hi" },
            nullptr },
        { "the settings file", std::string(kSettingsFile), { "settings", "set", "VelloraImages", "2" },
            "symbolic link" },
        { "the notes store", "/private/var/mobile/Library/Notes/notes.sqlite", { "notes" }, "symbolic link" },
        { "the notes store, written", "/private/var/mobile/Library/Notes/notes.sqlite",
            { "share", "Notes", "--text", "hi" }, nullptr },
        { "the pasteboard's lock", "/private/var/mobile/Library/Caches/com.apple.UIKit.pboard/general.lock",
            { "pasteboard", "set", "--text", "hi" }, nullptr },
        { "the device's mark", "/private/var/vellora/device-root", { "device", "status" }, "symbolic link" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDevice device;
        StopsAtTheEnd stop { device.root() };
        TemporaryFolder mine("vellora-person");
        const fs::path precious = mine.path() / "precious";
        std::ofstream(precious) << "the person's own\n";
        // The time is compared as well as the text, so rewriting the file with the same bytes is
        // noticed too.
        const auto written = fs::last_write_time(precious);
        const fs::path place = device.resolve(c.phonePath);
        // create_symlink throws if the name is taken, so any file the device already has there
        // goes first; removing a name that does not exist is no error.
        fs::remove(place);
        fs::create_symlink(precious, place);

        ToolRun run = vellora(device.root(), c.verb);
        if (c.errorMentions) {
            EXPECT_NE(run.status, 0) << run.out;
            EXPECT_NE(run.err.find(c.errorMentions), std::string::npos) << run.err;
        }
        // A writer that renames a finished copy into place would leave `precious` whole but
        // replace the link, so the link itself must still be there.
        EXPECT_TRUE(fs::is_symlink(place));
        EXPECT_EQ(readFile(precious), "the person's own\n");
        EXPECT_EQ(fs::last_write_time(precious), written);
    }
}

TEST(DeviceRoot, EveryFileAndFolderOfADeviceIsThePersonsAlone)
{
    ToolRun demo = runWords({ device::toolPath("vellora").string(), "--json", "demo", "--keep" });
    ASSERT_EQ(demo.status, 0) << demo.err;
    // With exceptions off, output that is not JSON gives a discarded value, which fails
    // is_object() below and shows the output instead of throwing.
    auto report = nlohmann::json::parse(demo.out, nullptr, false);
    ASSERT_TRUE(report.is_object() && report.contains("root")) << demo.out;
    const fs::path root = report["root"].get<std::string>();
    // --keep leaves the device behind, so the test removes it. The whole parent goes, which relies
    // on demo having made that folder for this root alone.
    struct Removed {
        fs::path folder;
        ~Removed() { fs::remove_all(folder); }
    } removed { root.parent_path() };

    EXPECT_EQ(modeOf(root) & 07777, 0700u);
    // Counted so that the walk cannot pass by finding next to nothing: at least eleven regular
    // files are needed.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        SCOPED_TRACE(entry.path().string());
        mode_t mode = modeOf(entry.path());
        // The iterator does not enter linked folders and modeOf does not follow links, so a link
        // ends in the last branch as a failure. Masking with 07777 also catches setuid, setgid and
        // sticky bits. For a socket only the group's and others' bits must be clear, so 0600 and
        // 0700 both pass.
        if (S_ISDIR(mode))
            EXPECT_EQ(mode & 07777, 0700u);
        else if (S_ISREG(mode)) {
            EXPECT_EQ(mode & 07777, 0600u);
            ++files;
        } else if (S_ISSOCK(mode))
            EXPECT_EQ(mode & 077, 0u);
        else
            ADD_FAILURE() << "neither a file, a folder nor a socket";
    }
    // The notes and reminders stores with their -wal and -shm, the pasteboard, the logs...
    EXPECT_GT(files, 10u);
}

TEST(DeviceRoot, TheDefaultRootAndTheFoldersMadeForItAreClosedToOthers)
{
    TemporaryFolder home("vellora-home");
    const fs::path data = home.path() / "data";
    // Goes through runWords, since vellora() would add --root and the default would not be used.
    ToolRun run = runWords({ device::toolPath("vellora").string(), "device", "status" },
        { "XDG_DATA_HOME=" + data.string(), "VELLORA_DEVICE" });
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path root = data / "vellora" / "device";
    EXPECT_NE(run.out.find(root.string()), std::string::npos) << run.out;
    // The test makes only `home`, so all four folders are the verb's work. A plain mkdir with mode
    // 0777 under the common umask 022 would leave 0755 and fail here.
    for (const fs::path& folder : { data, data / "vellora", root, root / "private" / "var" / "vellora" }) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(modeOf(folder) & 07777, 0700u);
    }
}

TEST(DeviceRoot, ALibraryOthersCouldChangeIsSkippedAndNamedInSpringboardsLog)
{
    ScratchDevice device;
    StopsAtTheEnd stop { device.root() };
    TemporaryFolder mine("vellora-person");
    const fs::path mark = mine.path() / "planted-ran";
    const fs::path loose = device.resolve("/Library/MobileSubstrate/DynamicLibraries/Loose.dylib");
    fs::copy_file(plantedLibrary(), loose);
    // The copy belongs to the person, so its mode is the only thing wrong with it. Unlike a loose
    // folder, which refuses the whole device, a loose library is passed over and the start still
    // succeeds.
    fs::permissions(loose, fs::perms(0666));

    ToolRun started
        = vellora(device.root(), { "device", "start" }, { "VELLORA_PLANTED_MARK=" + mark.string() });
    ASSERT_EQ(started.status, 0) << started.err;
    const std::string log = readFile(device.resolve(kLog));
    EXPECT_NE(log.find("skipped " + loose.string() + ": it is writable by group and others (mode 0666)"),
        std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(mark)) << "springboard ran the loose library";
}

TEST(DeviceRoot, APidFileThatCannotBeReadLeavesTheLiveSpringboardAndItsPidFileAlone)
{
    if (auto why = vellora::test::whyNoFiuRun())
        GTEST_SKIP() << *why;
    ScratchDevice device;
    StopsAtTheEnd stop { device.root() };
    ASSERT_EQ(vellora(device.root(), { "device", "start" }).status, 0);
    const fs::path pidFile = device.resolve(kPidFile);
    const int pid = pidIn(pidFile);
    ASSERT_TRUE(isAlive(pid));

    // Every read of the command fails, the pid file's first.
    for (const std::vector<std::string>& verb : { std::vector<std::string> { "device", "status" },
             std::vector<std::string> { "device", "stop" }, std::vector<std::string> { "device", "start" },
             std::vector<std::string> { "share", "Notes", "--text", "hi" } }) {
        SCOPED_TRACE(verb[0] + " " + verb[1]);
        // Only the command runs under fiu-run. Springboard was started before without it, and the
        // test's own reads of the pid file are not affected either.
        ToolRun run = runWords(
            vellora::test::underFiuRun({ "enable name=posix/io/rw/read" }, velloraWords(device.root(), verb)));
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        if (verb[1] == "status") {
            EXPECT_NE(run.out.find("springboard  unknown: cannot read the pid file"), std::string::npos)
                << run.out;
            EXPECT_NE(run.err.find("cannot read the pid file"), std::string::npos) << run.err;
        }
        // A start that took the failed read for "no springboard" would put another pid here.
        EXPECT_EQ(pidIn(pidFile), pid);
        EXPECT_TRUE(isAlive(pid));
    }
    // The same verb without the fault finds the same process.
    ToolRun status = vellora(device.root(), { "device", "status" });
    EXPECT_NE(status.out.find("running (pid " + std::to_string(pid) + ")"), std::string::npos) << status.out;
}

TEST(DeviceRoot, OnAFullDiskTheReadingVerbsAndTheStopWorkAndAWriteSaysTheDiskIsFull)
{
    TemporaryFolder parent("vellora-disk");
    // Room for one device and a little more.
    std::uintmax_t deliverables = fs::file_size(device::libraryDirectory() / "Vellora.so")
        + fs::file_size(device::libraryDirectory() / "VelloraComposer.so");
    // Twice the two libraries plus 16 MiB (16 << 20 bytes): if they came to 5 MiB together, the
    // disk would have 26 MiB.
    vellora::test::SmallTmpfs disk(parent.path(), std::size_t(deliverables) * 2 + (std::size_t(16) << 20));
    if (disk.path().empty())
        GTEST_SKIP() << disk.error();
    const fs::path root = disk.path() / "device";
    StopsAtTheEnd stop { root };
    ASSERT_EQ(vellora(root, { "device", "start" }).status, 0);
    ToolRun shared = vellora(root, { "share", "Notes", "--text", "before the disk filled" });
    ASSERT_EQ(shared.status, 0) << shared.err;
    // Read now, because the check at the end needs the pid after the stop.
    const int pid = pidIn(root / kPidFile.substr(1));
    // As after a rebuild: the installed composer is no longer the build's, so a verb that
    // installs would copy it anew.
    const fs::path composer = root / kComposer.substr(1);
    // Only the time moves, not the contents, so adding the same hour back below makes the composer
    // count as installed again, even on the full disk.
    fs::last_write_time(composer, fs::last_write_time(composer) - std::chrono::hours(1));
    disk.fill();

    for (const std::vector<std::string>& verb : { std::vector<std::string> { "device", "status" },
             std::vector<std::string> { "device", "get" }, std::vector<std::string> { "notes" },
             std::vector<std::string> { "reminders" }, std::vector<std::string> { "log" },
             std::vector<std::string> { "pasteboard" }, std::vector<std::string> { "screen" } }) {
        SCOPED_TRACE(verb[0]);
        ToolRun run = vellora(root, verb);
        EXPECT_EQ(run.status, 0) << run.err;
        // Status 0 alone could hide an empty list; the note shared before the fill must still be
        // read.
        if (verb[0] == "notes")
            EXPECT_NE(run.out.find("before the disk filled"), std::string::npos) << run.out;
    }
    ToolRun set = vellora(root, { "device", "set", "locked", "true" });
    EXPECT_EQ(set.status, 1);
    // The text stops after the root, with the parenthesis left open, so any path under the root
    // satisfies it.
    EXPECT_NE(set.err.find("no space left on the device (" + root.string()), std::string::npos) << set.err;

    // A copy that cannot land says so, as any write does (the composer as installed
    // again, so that the verb installs nothing).
    fs::last_write_time(composer, fs::last_write_time(composer) + std::chrono::hours(1));
    // 64 * 1024 is 65536 bytes, sixteen pages of 4096. A few bytes could still fit in the unused
    // end of a page that a file already holds.
    ToolRun copied = vellora(root, { "pasteboard", "set", "--text", std::string(64 * 1024, 'p') });
    EXPECT_EQ(copied.status, 1);
    EXPECT_NE(copied.err.find("the copy did not reach the pasteboard: "), std::string::npos) << copied.err;
    EXPECT_NE(copied.err.find("no space left on the device"), std::string::npos) << copied.err;

    ToolRun stopped = vellora(root, { "device", "stop" });
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("springboard stopped"), std::string::npos) << stopped.out;
    // The process itself is checked, not just the words the verb printed.
    EXPECT_FALSE(isAlive(pid));
}

} // namespace
