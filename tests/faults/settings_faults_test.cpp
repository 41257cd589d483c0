// The person's settings through the machine's faults (libfiu in the app and in the Settings
// app): a read that fails never turns a switched-off action back on, and `settings set`
// tells exactly what became of the file.

#include "platform/foundation/internal/PlistIO.h"
#include "shared/Names.h"
#include "tests/support/MachineFaults.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/DeviceProcess.h"

#include <gtest/gtest.h>

namespace {

using foundation::PlistValue;
using Words = std::vector<std::string>;

// Runs a tool with the given faults switched on and answers how it ended. The tool's path and its
// arguments are joined into one list first, since underFiuRun wraps a whole command.
vellora::test::ToolRun runUnderFaults(const std::string& tool, const Words& faults, const Words& args)
{
    Words command = vellora::test::underFiuRun(faults, [&] {
        Words words { device::toolPath(tool).string() };
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }());
    // fiu-run is a shell script found on PATH.
    Words words { "/bin/sh", "-c", "exec \"$@\"", "sh" };
    // The lone "sh" before these words becomes $0, so the command starts at $1 and "$@" hands on
    // each word whole, spaces and all. The exec puts the command in the shell's place, so the
    // status is the command's own.
    words.insert(words.end(), command.begin(), command.end());
    return vellora::ChildProcess::run(words.front(), words);
}

const Words kEveryRead { "enable name=posix/io/rw/read" };
const Words kRandomFaults { "enable_random name=posix/io/rw/write,probability=0.2",
    "enable_random name=posix/io/rw/read,probability=0.1",
    "enable_random name=posix/io/oc/open,probability=0.1",
    "enable_random name=posix/io/sync/fsync,probability=0.3",
    "enable_random name=posix/io/dir/rename,probability=0.2" };

TEST(SettingsFaults, AReadThatFailsNeverOffersAnActionThePersonSwitchedOff)
{
    if (auto why = vellora::test::whyNoFiuRun())
        GTEST_SKIP() << *why;
    vellora::test::ScratchDevice device;
    PlistValue settings;
    // One switch is written and no other, so Facebook's stays unset.
    settings.setObjectForKey(vellora::settings::enableKeys[0], PlistValue(false)); // Twitter
    device.writeSettings(settings);
    const Words menu { "--root", device.root().string(), "menu", "--text", "x" };

    // A run without faults comes first: it shows that this menu does offer Facebook and leaves
    // Twitter out, so the searches below look for a name the app would really print.
    auto clean = vellora::test::runTool("app", menu);
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out.find("sendToTwitter:"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find("sendToFacebook:"), std::string::npos) << clean.out;

    struct Case {
        const char* name;
        Words faults;
        int runs;
    };
    // A fault that strikes at every read needs one run; faults by chance strike elsewhere each
    // time, so they get twelve.
    for (const Case& c :
        { Case { "every read fails", kEveryRead, 1 }, Case { "faults at random", kRandomFaults, 12 } }) {
        for (int i = 0; i < c.runs; ++i) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(i));
            auto run = runUnderFaults("app", c.faults, menu);
            // Neither the status nor Facebook's entry is checked here, since a fault may rightly
            // stop the app before it prints a menu. Empty output passes; Twitter's entry does not.
            EXPECT_EQ(run.out.find("sendToTwitter:"), std::string::npos) << run.out;
        }
    }
}

// What the settings file holds under VelloraImages, read without faults; none when absent.
std::optional<PlistValue> storedImageLimit(const vellora::test::ScratchDevice& device)
{
    auto file = foundation::readPlistFile(device.settingsFile());
    if (!file)
        return std::nullopt;
    const PlistValue* value = file->objectForKey(vellora::settings::imageLimit);
    // The value is copied out, because the plist it was found in ends with this function. Its type
    // is kept, so a number stored as text would not compare equal.
    return value ? std::optional(*value) : std::nullopt;
}

TEST(SettingsFaults, SettingsSetTellsWhatTheFileHoldsAfterIt)
{
    if (auto why = vellora::test::whyNoFiuRun())
        GTEST_SKIP() << *why;
    vellora::test::ScratchDevice device;
    PlistValue settings;
    settings.setObjectForKey(vellora::settings::imageLimit, PlistValue(std::int64_t(1)));
    device.writeSettings(settings);
    for (int i = 0; i < 30; ++i) {
        // Runs from 10 to 39, so no round asks for the starting 1 or for an earlier round's
        // number: a file that changed can't look unchanged.
        const std::int64_t wanted = 10 + i;
        SCOPED_TRACE("settings set VelloraImages " + std::to_string(wanted));
        // Read anew each round, because an earlier round may or may not have stored its number.
        const auto before = storedImageLimit(device);
        // Rounds 0, 6, 12, 18 and 24 fail at every fsync; the other 25 take faults by chance.
        auto run = runUnderFaults("settings",
            i % 6 == 0 ? Words { "enable name=posix/io/sync/fsync" } : kRandomFaults,
            { "--root", device.root().string(), "set", "VelloraImages", std::to_string(wanted) });
        const auto after = storedImageLimit(device);
        EXPECT_NE(run.status, 2) << "an I/O fault told as bad usage: " << run.err;
        // Success or the words "was stored" bind the file to the new number. Any other message
        // binds it to the old one, unless it says "may or may not", which promises nothing and so
        // is not checked.
        if (run.status == 0 || run.err.find("was stored") != std::string::npos)
            EXPECT_EQ(after, PlistValue(wanted)) << "told stored, but the file holds otherwise: " << run.err;
        else if (run.err.find("may or may not") == std::string::npos)
            EXPECT_EQ(after, before) << "told not stored, but the file changed: " << run.err;
    }
}

} // namespace
