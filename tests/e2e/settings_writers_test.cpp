// The Settings process as several people (or scripts) drive it at once, and as it meets a
// settings file it must not or cannot rewrite: every change that reports success lasts,
// and every one that does not says why.

#include "platform/foundation/internal/PlistIO.h"
#include "tests/support/ScratchDevice.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

using foundation::NSString;
using foundation::PlistValue;
using vellora::test::runTool;
using vellora::test::ScratchDevice;
using vellora::test::ToolRun;

// Runs the settings tool against a scratch device and compares what it leaves in the settings file
// with values built in the test. Each test prepares the file, runs a set or show, checks the exit
// status and error text, then looks at the file again where its content matters. In the concurrent
// test valueFor picks the text given to the tool and plistFor the typed value expected on disk;
// both rely on isFlag, so the two sides agree on which keys are booleans and which are integers.
const char* const kKeys[] = { "AMPluginEnabled-VLTwitter", "AMPluginEnabled-VLFacebook",
    "AMPluginEnabled-VLSinaWeibo", "AMPluginEnabled-VLTencentWeibo", "AMPluginEnabled-VLMail",
    "AMPluginEnabled-VLMessages", "AMPluginEnabled-VLNotes", "AMPluginEnabled-VLReminders", "VelloraImages",
    "VelloraURLs" };

bool isFlag(const std::string& key)
{
    // A backward search that starts at position 0 can match only there, so this is a prefix test.
    return key.rfind("AMPluginEnabled-", 0) == 0;
}

std::string valueFor(const std::string& key, int round, int index)
{
    // A flag flips from one round to the next and a number grows by 100, so a lost write leaves a
    // value that differs from the expected one. In round 2, VelloraImages (index 8) gets 208 and
    // VelloraURLs (index 9) gets 209, while index 0 gets false and index 1 true.
    if (isFlag(key))
        return (round + index) % 2 ? "true" : "false";
    return std::to_string(round * 100 + index);
}

PlistValue plistFor(const std::string& key, const std::string& value)
{
    if (isFlag(key))
        return PlistValue(value == "true");
    return PlistValue(std::int64_t(std::stoll(value)));
}

} // namespace

TEST(SettingsWriters, TenChangesMadeAtOnceAllLast)
{
    ScratchDevice device;
    const std::string root = device.root().string();
    PlistValue host;
    host.setObjectForKey(u"AMHostOrder", PlistValue::Array { PlistValue(u"Vellora") });
    // Two keys that no writer touches: a writer that saved only its own keys would drop them.
    host.setObjectForKey(u"AMPluginEnabled-OtherPlugin", false);
    device.writeSettings(host);

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<ToolRun> runs(std::size(kKeys));
        std::vector<std::thread> writers;
        for (std::size_t i = 0; i < std::size(kKeys); ++i)
            writers.emplace_back([&, i] {
                // Each thread fills its own element of a vector that is not resized, so no lock is
                // needed. The index is captured by copy because the loop goes on changing it.
                runs[i] = runTool("settings", { "--root", root, "set", kKeys[i], valueFor(kKeys[i], round, int(i)) });
            });
        for (auto& writer : writers)
            writer.join();

        // Starts from the host's keys, so the comparison covers them as well as the ten changes;
        // an extra key in the file fails it too.
        PlistValue expected = host;
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            SCOPED_TRACE(kKeys[i]);
            EXPECT_EQ(runs[i].status, 0) << runs[i].err;
            EXPECT_EQ(runs[i].err, "");
            std::string value = valueFor(kKeys[i], round, int(i));
            expected.setObjectForKey(NSString::fromUTF8(kKeys[i]), plistFor(kKeys[i], value));
        }
        EXPECT_TRUE(device.readSettings() == expected);
    }
}

TEST(SettingsWriters, TheSettingsProcessRefusesALimitOutsideThirtyTwoBits)
{
    ScratchDevice device;
    const std::string root = device.root().string();
    PlistValue before;
    before.setObjectForKey(u"VelloraURLs", 3);
    device.writeSettings(before);
    // Cut down to 32 bits these would become 0, -2147483648 and 2147483647, all plausible limits,
    // so a silent wrap would show up as a changed file.
    for (const char* value : { "4294967296", "2147483648", "-2147483649" }) {
        SCOPED_TRACE(value);
        auto run = runTool("settings", { "--root", root, "set", "VelloraURLs", value });
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("VelloraURLs was not changed: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("-2147483648 to 2147483647"), std::string::npos) << run.err;
        EXPECT_TRUE(device.readSettings() == before);
    }
    // The upper bound itself is still accepted.
    auto largest = runTool("settings", { "--root", root, "set", "VelloraURLs", "2147483647" });
    EXPECT_EQ(largest.status, 0) << largest.err;
}

TEST(SettingsWriters, EachChangeThatDoesNotLastSaysWhy)
{
    ScratchDevice device;
    const std::string root = device.root().string();
    const auto file = device.settingsFile();
    struct Case {
        const char* name;
        // Puts the obstacle in place just before the tool runs. An ASSERT inside it leaves only
        // the lambda, not the test.
        std::function<void()> make;
        const char* message;
    };
    const Case cases[] = {
        { "a folder in the file's place", [&] { std::filesystem::create_directories(file / "inside"); },
            "the settings file was not changed: " },
        { "a property list that is not a dictionary",
            [&] { ASSERT_TRUE(foundation::writePlistFileAtomically(file, PlistValue(PlistValue::Array {}))); },
            "the settings file was left as it is: it holds an array, not a dictionary" },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.make();
        auto set = runTool("settings", { "--root", root, "set", "VelloraImages", "1" });
        EXPECT_EQ(set.status, 1);
        EXPECT_NE(set.err.find(testCase.message), std::string::npos) << set.err;
        // The folder case has a child folder, so a plain remove would fail; the path must be free
        // before the next case makes its own obstacle.
        std::filesystem::remove_all(file);
    }

    // A folder cannot be shown as the page's values either.
    std::filesystem::create_directories(file);
    auto show = runTool("settings", { "--root", root, "show" });
    EXPECT_EQ(show.status, 1);
    EXPECT_NE(show.err.find("is a folder, not a file"), std::string::npos) << show.err;
    EXPECT_EQ(show.out, "");
    std::filesystem::remove_all(file);

    // A file that does not parse is replaced: the change lasts.
    std::ofstream(file) << "<?xml version=\"1.0\"?><plist><dict><key>Vell";
    auto set = runTool("settings", { "--root", root, "set", "VelloraImages", "1" });
    EXPECT_EQ(set.status, 0) << set.err;
    // The text "1" is stored as an integer, not as a string.
    EXPECT_EQ(*device.readSettings().objectForKey(u"VelloraImages"), PlistValue(1));
}
