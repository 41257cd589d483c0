// The plug-in's settings as the loaded bundle holds them: the start values, each read of
// the host's settings file, and the re-read that the host's change notification brings.

#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/RunLoop.h"
#include "plugin/Settings.h"
#include "shared/Names.h"
#include "tests/support/ScratchDevice.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>

using foundation::PlistValue;
using vellora::plugin::PluginSettings;

namespace {

// The bundle's own functions, found by their symbols once it is loaded.
PluginSettings& moduleSettings()
{
    // Returns the live object inside the bundle, not a copy, so a test can put values into it
    // before a read and see afterwards what the read did. The mangled name has to follow any
    // change to the name, namespace or parameters of pluginSettings.
    auto* function = reinterpret_cast<PluginSettings& (*)()>(
        dlsym(RTLD_DEFAULT, "_ZN7vellora6plugin14pluginSettingsEv"));
    if (!function)
        std::abort();
    return function();
}

void moduleLoadSettings()
{
    // A symbol carries no type that dlsym could check, so this cast has to agree with the function
    // as the bundle defines it.
    auto* function = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "_ZN7vellora6plugin12loadSettingsEv"));
    if (!function)
        std::abort();
    function();
}

// Puts the whole of the settings into one line, with the flags in index order, so a failed
// comparison prints both states side by side. The defaults end in "images -1, links -1".
std::string describe(const PluginSettings& settings)
{
    std::string text = "enabled";
    for (bool flag : settings.enabled)
        text += flag ? " YES" : " NO";
    return text + ", images " + std::to_string(settings.imageLimit) + ", links "
        + std::to_string(settings.linkLimit);
}

// Starts from the defaults, so flags that are not listed stay enabled and limits that are not
// given stay at -1. For example, with({ { kMail, false } }, 0) disables Mail, allows no images and
// leaves links unlimited.
PluginSettings with(std::initializer_list<std::pair<int, bool>> flags, int images = -1, int links = -1)
{
    PluginSettings settings;
    for (auto [action, flag] : flags)
        settings.enabled[std::size_t(action)] = flag;
    settings.imageLimit = images;
    settings.linkLimit = links;
    return settings;
}

PlistValue dictionary(std::initializer_list<std::pair<const char16_t*, PlistValue>> entries)
{
    PlistValue value;
    for (const auto& [key, entry] : entries)
        value.setObjectForKey(key, entry);
    return value;
}

// There is no clean-up between tests: both the file and the settings in the bundle carry over from
// one to the next. Each test therefore writes or removes the file itself, and presets or reads the
// settings before it relies on them.
class PluginSettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_device = new vellora::test::ScratchDevice;
        vellora::test::loadPluginIntoThisProcess();
    }
    static void TearDownTestSuite()
    {
        delete s_device;
        s_device = nullptr;
    }

    static vellora::test::ScratchDevice* s_device;
};

vellora::test::ScratchDevice* PluginSettingsTest::s_device = nullptr;

// Positions in PluginSettings::enabled for the actions that these tests switch; 2, 3 and 6 belong
// to actions that are not needed here.
constexpr int kTwitter = 0, kFacebook = 1, kMail = 4, kMessage = 5, kReminders = 7;

} // namespace

TEST_F(PluginSettingsTest, WithoutASettingsFileEverythingIsEnabledAndUnlimited)
{
    // The read at load time found no file.
    EXPECT_EQ(describe(moduleSettings()), describe(PluginSettings()));
    // The check above covers the read made at load time, so it holds just while no other test has
    // read a file. That is why this test stands first, in the order in which gtest runs a suite by
    // default. remove does not mind that there is no file.
    std::filesystem::remove(s_device->settingsFile());
    moduleLoadSettings();
    EXPECT_EQ(describe(moduleSettings()), describe(PluginSettings()));
}

TEST_F(PluginSettingsTest, EachReadTakesTheStoredValuesAndTheDefaultsForWhatIsAbsent)
{
    struct Case {
        const char* name;
        PlistValue file;
        PluginSettings expected;
    };
    // Expected values name just what differs from the defaults. A Mail flag of 2 counts as true,
    // so it is missing from its case, while 0 and 0.0 switch off Facebook and Reminders. For the
    // limits, 2.9 loses its fraction and becomes 2, and 0x100000005 keeps its low 32 bits, which
    // are 5. Keys are matched by exact spelling and case, so VLMessage and VLMessageS do nothing.
    const Case cases[] = {
        { "flags stored as NO",
            dictionary({ { u"AMPluginEnabled-VLTwitter", false }, { u"AMPluginEnabled-VLMail", false } }),
            with({ { kTwitter, false }, { kMail, false } }) },
        { "a limit of 0 is nothing, not absent",
            dictionary({ { u"VelloraImages", 0 }, { u"VelloraURLs", 3 } }), with({}, 0, 3) },
        { "numbers read as Booleans",
            dictionary({ { u"AMPluginEnabled-VLFacebook", 0 }, { u"AMPluginEnabled-VLMail", 2 },
                { u"AMPluginEnabled-VLReminders", 0.0 } }),
            with({ { kFacebook, false }, { kReminders, false } }) },
        { "only the plural Message key switches Message",
            dictionary({ { u"AMPluginEnabled-VLMessage", false }, { u"AMPluginEnabled-VLMessageS", false } }),
            with({}) },
        { "the plural Message key", dictionary({ { u"AMPluginEnabled-VLMessages", false } }),
            with({ { kMessage, false } }) },
        { "limits truncate to 32 bits as intValue does",
            dictionary({ { u"VelloraImages", 2.9 }, { u"VelloraURLs", std::int64_t(0x100000005) } }),
            with({}, 2, 5) },
        { "values that are neither numbers nor strings read as absent",
            dictionary({ { u"AMPluginEnabled-VLTwitter", foundation::PlistDate { 0 } },
                { u"AMPluginEnabled-VLFacebook", foundation::Bytes { 0 } },
                { u"VelloraImages", PlistValue::Array { PlistValue(0) } },
                { u"VelloraURLs", PlistValue(PlistValue::Dictionary {}) } }),
            with({}) },
        { "keys other than the ten are ignored",
            dictionary({ { u"AMPluginEnabled-OtherPlugin", false }, { u"Other", 0 } }), with({}) },
        { "a file that holds no dictionary", PlistValue(PlistValue::Array { PlistValue(false) }), with({}) },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A read that starts from other values shows that each read replaces all ten.
        moduleSettings() = with({ { kTwitter, false }, { kMessage, false } }, 7, 7);
        s_device->writeSettings(testCase.file);
        // Called directly instead of through a notification, so the result is there on return and
        // no run loop is needed.
        moduleLoadSettings();
        EXPECT_EQ(describe(moduleSettings()), describe(testCase.expected));
    }
}

TEST_F(PluginSettingsTest, StringValuesReadAsTheirBoolValueAndIntValue)
{
    struct Case {
        const char16_t* text;
        bool flag;
        int limit;
    };
    // The flag and the limit are read from the same text by different rules: "YES" is true but has
    // no digits, so its limit is 0, while "12abc" gives 12 from its leading digits. Text beyond
    // the range stops at the nearest end, so "4294967296" gives 2147483647, where a stored number
    // would have been cut to its low bits. The lowest int is written as a subtraction because
    // 2147483648 does not fit an int.
    const Case cases[] = {
        { u"NO", false, 0 },
        { u"YES", true, 0 },
        { u"no", false, 0 },
        { u"true", true, 0 },
        { u"false", false, 0 },
        { u"0", false, 0 },
        { u"1", true, 1 },
        { u"-1", true, -1 },
        { u"12abc", true, 12 },
        { u"  7", true, 7 },
        { u"", false, 0 },
        { u"abc", false, 0 },
        { u"4294967296", true, 2147483647 },
        { u"-4294967296", true, -2147483647 - 1 },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(foundation::NSString(testCase.text).UTF8String());
        // The Mail flag starts as the opposite of what is expected and the limits at 99, so a read
        // that skipped a string would be noticed.
        moduleSettings() = with({ { kMail, !testCase.flag } }, 99, 99);
        s_device->writeSettings(dictionary({ { u"AMPluginEnabled-VLMail", testCase.text },
            { u"VelloraImages", testCase.text }, { u"VelloraURLs", testCase.text } }));
        moduleLoadSettings();
        EXPECT_EQ(describe(moduleSettings()),
            describe(with({ { kMail, testCase.flag } }, testCase.limit, testCase.limit)));
    }
}

TEST_F(PluginSettingsTest, AnUnreadableFileReadsAsEmpty)
{
    // The stream is a temporary that is closed at the end of this statement, so the cut text is in
    // the file before the read.
    std::ofstream(s_device->settingsFile(), std::ios::trunc)
        << "<?xml version=\"1.0\"?><plist><dict><key>Vell";
    moduleSettings() = with({ { kTwitter, false } }, 0, 0);
    moduleLoadSettings();
    EXPECT_EQ(describe(moduleSettings()), describe(PluginSettings()));
}

TEST_F(PluginSettingsTest, AFileThatCannotBeReadKeepsTheChoicesReadLast)
{
    s_device->writeSettings(dictionary({ { u"AMPluginEnabled-VLTwitter", false }, { u"VelloraURLs", 3 } }));
    moduleLoadSettings();
    const std::string chosen = describe(with({ { kTwitter, false } }, -1, 3));
    ASSERT_EQ(describe(moduleSettings()), chosen);
    std::filesystem::remove(s_device->settingsFile());
    std::filesystem::create_directories(s_device->settingsFile() / "inside");
    moduleLoadSettings();
    EXPECT_EQ(describe(moduleSettings()), chosen) << "the defaults took the place of the person's choices";
    std::filesystem::remove_all(s_device->settingsFile());
}

TEST_F(PluginSettingsTest, ARemovedKeyBringsItsDefaultBack)
{
    s_device->writeSettings(dictionary({ { u"VelloraImages", 0 }, { u"AMPluginEnabled-VLTwitter", false } }));
    moduleLoadSettings();
    // The second half proves something only if the 0 was really taken over first, hence the
    // ASSERT. After the rewrite the limit goes back to -1, while the flag that is still stored
    // stays off.
    ASSERT_EQ(describe(moduleSettings()), describe(with({ { kTwitter, false } }, 0)));
    s_device->writeSettings(dictionary({ { u"AMPluginEnabled-VLTwitter", false } }));
    moduleLoadSettings();
    EXPECT_EQ(describe(moduleSettings()), describe(with({ { kTwitter, false } })));
}

TEST_F(PluginSettingsTest, TheChangeNotificationMakesTheBundleReadTheFileAgain)
{
    // Starts from the defaults, so the expected state cannot be there already from an earlier
    // test.
    s_device->writeSettings(PlistValue());
    moduleLoadSettings();
    s_device->writeSettings(dictionary({ { u"AMPluginEnabled-VLReminders", false }, { u"VelloraURLs", 0 } }));
    // The post carries no data, because the file itself is the message. loadSettings is not called
    // after the second write, so a change in the settings can come only from the bundle's own
    // observer.
    foundation::CFNotificationCenterPostNotification(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
        vellora::kSettingsChangedNotification, nullptr, nullptr, true);
    auto expected = describe(with({ { kReminders, false } }, -1, 0));
    // The observer runs from the run loop, so the loop is turned until the settings match, for at
    // most 30 seconds.
    bool arrived = foundation::RunLoop::main().runUntil(
        [&] { return describe(moduleSettings()) == expected; }, std::chrono::seconds(30));
    EXPECT_TRUE(arrived) << describe(moduleSettings());
}
