// The settings pane VelloraPrefsController as the Settings app drives it: its rows and
// footer, the values it shows, and its rewrites of the host's settings file.

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/preferences/PSListController.h"
#include "plugin/Settings.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/ChildProcess.h"

#include <csignal>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using objc::id;
using foundation::NSString;
using foundation::PlistValue;
using preferences::PSListController;
using preferences::PSSpecifier;
using preferences::SpecifierList;

namespace {

// The observer is registered under this exact name, so if the page posted under another one,
// awaitNotification would wait out its 30 seconds and come back empty.
const NSString kChangeNotification = u"com.booleanmagic.ActionMenu.settingschange";

// The scratch device and the loaded plug-in are shared by the whole suite, while SetUp puts the
// settings file and the device facts back before each test. Pages are not shared: a test opens its
// own, because a page keeps its row list once that is built.
class PrefsTest : public ::testing::Test {
protected:
    // The device has to exist before the plug-in is loaded, since loading reads the settings file,
    // and before the observer is added, since countNotification uses s_device.
    static void SetUpTestSuite()
    {
        s_device = new vellora::test::ScratchDevice;
        vellora::test::loadPluginIntoThisProcess();
        // No observer object is passed, because countNotification keeps what it learns in static
        // members.
        foundation::CFNotificationCenterAddObserver(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
            nullptr, &countNotification, kChangeNotification, nullptr,
            foundation::CFNotificationSuspensionBehaviorDeliverImmediately);
    }
    static void TearDownTestSuite()
    {
        delete s_device;
        s_device = nullptr;
    }

    // Tests change the clock, locale and language of the shared device, so each fact is set again
    // here. remove_all is needed instead of remove because the settings path can be a folder with
    // something in it, which remove refuses to delete.
    void SetUp() override
    {
        std::filesystem::remove_all(s_device->settingsFile());
        s_device->setFact("clock", "system");
        s_device->setFact("locale", "en_US");
        s_device->setFact("language", "en");
    }

    // A new page, as the Settings app makes one when the person opens it.
    static foundation::Ref<PSListController> openPage()
    {
        // The class comes from the loaded bundle and is found by name at run time, so the tests
        // handle the page through its base class PSListController.
        objc::Class* cls = objc::objc_getClass("VelloraPrefsController");
        // An ASSERT is not possible here, because it returns without a value and this function has
        // to return a page.
        EXPECT_NE(cls, nullptr);
        auto page = objc::alloc<PSListController>(cls);
        page->setBundlePath(s_device->resolve("/Library/ActionMenu/Plugins/Vellora.bundle"));
        return page;
    }

    // The first call on a page builds its rows from the device facts of that moment, and later
    // calls give the same rows again. A test that changes a fact must therefore do so before this
    // first call, or open a new page.
    static SpecifierList specifiers(const foundation::Ref<PSListController>& page)
    {
        return objc::msgSend<SpecifierList()>(page, objc::sel_registerName("specifiers"));
    }

    // Matches on the "key" property and not on the visible name, which changes with the language.
    // Specifiers without a key, such as the one with the footer, are passed over. A key that no
    // row has fails the test and gives null.
    static foundation::Ref<PSSpecifier> row(
        const foundation::Ref<PSListController>& page, const NSString& key)
    {
        for (const auto& specifier : specifiers(page)) {
            if (const NSString* rowKey = specifier->stringPropertyForKey(u"key"); rowKey && *rowKey == key)
                return specifier;
        }
        ADD_FAILURE() << "no row for " << key.UTF8String();
        return nullptr;
    }

    // Goes through the row's specifier, as the method expects, and not straight to the file, so
    // the default that belongs to the row is part of what is tested.
    static std::optional<PlistValue> readValue(
        const foundation::Ref<PSListController>& page, const NSString& key)
    {
        return objc::msgSend<std::optional<PlistValue>(id)>(
            page, objc::sel_registerName("readPreferenceValue:"), row(page, key));
    }

    // The value comes before the row, in the order of the two selector parts. An empty optional
    // asks the page to remove the key.
    static void setValue(
        const foundation::Ref<PSListController>& page, const NSString& key, std::optional<PlistValue> value)
    {
        objc::msgSend<void(std::optional<PlistValue>, id)>(
            page, objc::sel_registerName("setPreferenceValue:specifier:"), std::move(value), row(page, key));
    }

    // What the page says kept its last read or change from holding ("" when it held).
    static std::string problem(const foundation::Ref<PSListController>& page)
    {
        // The page may have no text at all, and that is turned into "" so that tests can compare a
        // held change with a plain string.
        auto text = objc::msgSend<std::optional<NSString>()>(page, objc::sel_registerName("lastSettingsFileProblem"));
        return text ? text->UTF8String() : "";
    }

    // Takes the first specifier that has a footer text. The fallback equals none of the expected
    // footers, so a page without one fails the comparison with a readable message.
    static std::string footer(const foundation::Ref<PSListController>& page)
    {
        for (const auto& specifier : specifiers(page)) {
            if (const NSString* text = specifier->stringPropertyForKey(u"footerText"))
                return text->UTF8String();
        }
        return "(no footer)";
    }

    // Runs the loop until the next change notification arrives; the file as it stood then.
    static std::optional<PlistValue> awaitNotification()
    {
        // The observer runs while the loop runs, so a notification posted by a setValue just
        // before this call is still to come and raises the count past this value. After 30 seconds
        // without one the result is empty, which callers tell apart from a file by has_value or by
        // the "(none)" of xml.
        int before = s_notifications;
        bool arrived = foundation::RunLoop::main().runUntil(
            [&] { return s_notifications > before; }, std::chrono::seconds(30));
        if (!arrived)
            return std::nullopt;
        return s_fileAtNotification;
    }

    // Reads the file inside the callback, so the stored copy is what a listener would find on
    // being told of the change. A file that cannot be read is recorded as a string, which equals
    // no expected dictionary yet still shows that the notification came.
    static void countNotification(
        foundation::CFNotificationCenterRef, void*, const NSString&, const void*, const PlistValue*)
    {
        ++s_notifications;
        auto file = foundation::readPlistFile(s_device->settingsFile());
        s_fileAtNotification = file ? file.value() : PlistValue(u"(unreadable)");
    }

    static vellora::test::ScratchDevice* s_device;
    // Grows through the whole suite and is not reset between tests; awaitNotification looks for a
    // rise above an earlier count, not for a fixed number.
    static int s_notifications;
    // Holds the file from the latest notification, so a second one replaces what the first one
    // saw.
    static PlistValue s_fileAtNotification;
};

vellora::test::ScratchDevice* PrefsTest::s_device = nullptr;
int PrefsTest::s_notifications = 0;
PlistValue PrefsTest::s_fileAtNotification;

// The loaded bundle's settings, read from the file as it stands.
vellora::plugin::PluginSettings pluginReadsSettings()
{
    // The names are the mangled forms of loadSettings and pluginSettings in vellora::plugin.
    // Looking them up at run time reaches the functions and the settings object of the loaded
    // bundle. Renaming either function or changing its parameters makes the lookup give null.
    auto* load = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "_ZN7vellora6plugin12loadSettingsEv"));
    auto* settings = reinterpret_cast<vellora::plugin::PluginSettings& (*)()>(
        dlsym(RTLD_DEFAULT, "_ZN7vellora6plugin14pluginSettingsEv"));
    if (!load || !settings)
        std::abort();
    // Each flag becomes false and both limits 77, while the defaults are true and -1, so a member
    // that the read left untouched would stand out.
    settings() = vellora::plugin::PluginSettings { { false }, 77, 77 }; // so a read shows
    load();
    return settings();
}

// Gives the raw bytes, for checks that a file was not even reformatted. A path that cannot be
// opened gives an empty string.
std::string bytesOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A value as XML text, so a difference shows.
std::string xml(const std::optional<PlistValue>& value)
{
    if (!value)
        return "(none)";
    // XML can round a real or drop part of a date, so equal text does not prove equal values;
    // where that matters a test compares the values with == as well.
    auto bytes = foundation::plistToBytes(*value, foundation::PlistFormat::XML);
    return std::string(bytes.begin(), bytes.end());
}

// Joins the names in list order, so a comparison checks order as well as wording. Specifiers
// without a key are groups or footers and not rows that hold a setting, and are left out.
std::string rowNames(const SpecifierList& specifiers)
{
    std::string names;
    for (const auto& specifier : specifiers) {
        if (specifier->stringPropertyForKey(u"key"))
            names += (names.empty() ? "" : "|") + specifier->name().UTF8String();
    }
    return names;
}

// A settings file as the host and other plug-ins keep it: entries of every kind.
PlistValue foreignSettings()
{
    // Each entry is of a kind that a careless rewrite would damage. 0.1 + 0.2 is
    // 0.30000000000000004 and turns into 0.3 when printed with few digits; 1 << 40 is
    // 1099511627776 and does not fit 32 bits; the data holds a zero byte and a 255; the date ends
    // in half a second. VelloraImages is a key of the page itself, so a change has an old value to
    // replace.
    PlistValue settings;
    settings.setObjectForKey(u"AMPluginEnabled-OtherPlugin", false);
    settings.setObjectForKey(
        u"AMHostOrder", PlistValue::Array { PlistValue(u"Vellora"), PlistValue(u"Other") });
    settings.setObjectForKey(u"AMHostRatio", 0.1 + 0.2);
    settings.setObjectForKey(u"AMHostCount", std::int64_t(1) << 40);
    settings.setObjectForKey(u"AMHostBlob", foundation::Bytes { 0, 1, 2, 255 });
    settings.setObjectForKey(u"AMHostSince", foundation::PlistDate { 417000000.5 });
    PlistValue nested;
    nested.setObjectForKey(u"name", u"ünïcödé ✓");
    settings.setObjectForKey(u"AMHostNested", nested);
    settings.setObjectForKey(u"VelloraImages", 4);
    return settings;
}

} // namespace

TEST_F(PrefsTest, TheActionRowsAreNamedFromTheDeviceLanguageWhenTheListIsFirstBuilt)
{
    auto english = openPage();
    // This call builds the list while the language is still English. Without it the page would
    // build its rows after the switch below and show the Chinese names.
    EXPECT_EQ(rowNames(specifiers(english)),
        "Twitter|Facebook|Sina Weibo|Tencent Weibo|Mail|Messages|Notes|Reminders|Images|Links");

    s_device->setFact("language", "zh_CN");
    // The list is built once: a later language does not rename the rows of this page...
    EXPECT_EQ(rowNames(specifiers(english)),
        "Twitter|Facebook|Sina Weibo|Tencent Weibo|Mail|Messages|Notes|Reminders|Images|Links");
    // ...but a new page follows it.
    EXPECT_EQ(rowNames(specifiers(openPage())),
        "Twitter|Facebook|新浪微博|腾讯微博|邮件|信息|备忘录|提醒事项|Images|Links");
}

TEST_F(PrefsTest, TheSpecifierListIsBuiltOnceAndKeptByThePage)
{
    auto page = openPage();
    auto first = specifiers(page);
    auto second = specifiers(page);
    // The loop takes its bound from the first list and indexes both, so a difference in size has
    // to stop the test here.
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i], second[i]);
    // The rows must sit in the field that PSListController itself declares, and not just in some
    // place of the page's own.
    ASSERT_TRUE(page->_specifiers.has_value());
}

TEST_F(PrefsTest, TheFooterNamesTheYearsInTheDeviceCalendar)
{
    struct Case {
        const char* clock;
        const char* locale;
        const char* footer;
    };
    const Case cases[] = {
        { "2014-06-01T12:00:00Z", "en_US", "© 2014 Tarnwick" },
        { "2015-03-01T09:30:00Z", "en_US", "© 2014-2015 Tarnwick" },
        { "2026-12-31T12:00:00Z", "de_DE", "© 2014-2026 Tarnwick" },
        { "2015-03-01T09:30:00Z", "th_TH@calendar=buddhist", "© 2014-2558 Tarnwick" },
        { "2014-06-01T12:00:00Z", "th_TH@calendar=buddhist", "© 2014-2557 Tarnwick" },
        // A clock set before the year of release shows that year alone.
        { "1970-01-01T00:00:00Z", "en_US", "© 2014 Tarnwick" },
        { "2013-12-31T12:00:00Z", "th_TH@calendar=buddhist", "© 2014 Tarnwick" },
        { "9999-06-01T12:00:00Z", "en_US", "© 2014-9999 Tarnwick" },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.clock) + " " + testCase.locale);
        s_device->setFact("clock", testCase.clock);
        s_device->setFact("locale", testCase.locale);
        EXPECT_EQ(footer(openPage()), testCase.footer);
    }
}

TEST_F(PrefsTest, RowsShowTheStoredValueOrTheirDefault)
{
    auto page = openPage();
    // SetUp has removed the file, so these are the defaults: an action is enabled, and a limit of
    // -1 means no limit.
    EXPECT_EQ(readValue(page, u"AMPluginEnabled-VLTwitter"), PlistValue(true));
    EXPECT_EQ(readValue(page, u"VelloraURLs"), PlistValue(-1));

    PlistValue settings;
    settings.setObjectForKey(u"AMPluginEnabled-VLTwitter", false);
    // Zero is a stored value in its own right and must not be mistaken for an absent key, which
    // would show as -1.
    settings.setObjectForKey(u"VelloraURLs", 0);
    s_device->writeSettings(settings);
    // The page never caches the file.
    EXPECT_EQ(readValue(page, u"AMPluginEnabled-VLTwitter"), PlistValue(false));
    EXPECT_EQ(readValue(page, u"VelloraURLs"), PlistValue(0));
    // The file now exists but lacks this key, so the default applies key by key and not just when
    // there is no file.
    EXPECT_EQ(readValue(page, u"VelloraImages"), PlistValue(-1));
}

TEST_F(PrefsTest, AChangeRewritesTheFileKeepingEveryOtherEntryAndThenPostsTheNotification)
{
    // Binary, as the host writes it, with a date and a real that XML text would round.
    ASSERT_TRUE(foundation::writePlistFileAtomically(
        s_device->settingsFile(), foreignSettings(), foundation::PlistFormat::Binary));
    auto page = openPage();
    setValue(page, u"AMPluginEnabled-VLMail", PlistValue(false));
    // Built from the same function as the file, with one key changed, so an entry that was lost,
    // added or altered makes the comparison fail.
    PlistValue expected = foreignSettings();
    expected.setObjectForKey(u"AMPluginEnabled-VLMail", false);
    EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
    // The text comparison above shows where a difference lies, but both sides go through the same
    // rounding. This one compares the values themselves and catches a real or date that was
    // shortened on the way.
    EXPECT_TRUE(s_device->readSettings() == expected) << "a value changed in meaning";
    // Posted after the file took its place: the observer reads the new file.
    EXPECT_EQ(xml(awaitNotification()), xml(expected));

    // The key already holds 4, so this replaces an entry where the change before it added one. The
    // new value 0 must be stored and not dropped as if it were empty.
    setValue(page, u"VelloraImages", PlistValue(0));
    expected.setObjectForKey(u"VelloraImages", 0);
    EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
    EXPECT_EQ(xml(awaitNotification()), xml(expected));

    // A change without a value removes the key, the rest stays.
    setValue(page, u"VelloraImages", std::nullopt);
    // Once the key is gone, the row falls back to -1 and not to the 0 stored before.
    expected.removeObjectForKey(u"VelloraImages");
    EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
    EXPECT_EQ(readValue(page, u"VelloraImages"), PlistValue(-1));
}

TEST_F(PrefsTest, TheFirstChangeCreatesTheFileWithThatOneKey)
{
    // There is no file at this point. The page must not fill in the defaults of its other rows,
    // because a stored default would look like a choice someone made.
    setValue(openPage(), u"AMPluginEnabled-VLNotes", PlistValue(false));
    PlistValue expected;
    expected.setObjectForKey(u"AMPluginEnabled-VLNotes", false);
    EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
}

TEST_F(PrefsTest, AFailedWriteStillPostsTheNotification)
{
    // A folder where the file belongs: the rename over it fails.
    std::filesystem::create_directories(s_device->settingsFile() / "occupied");
    setValue(openPage(), u"AMPluginEnabled-VLNotes", PlistValue(false));
    // Only the arrival counts here; the value that came with it is the "(unreadable)" text, since
    // the path is a folder.
    EXPECT_TRUE(awaitNotification().has_value());
    EXPECT_TRUE(std::filesystem::is_directory(s_device->settingsFile()));
    // A new page shows the default, so the failed change has left no trace that a later reader
    // would take for a stored value.
    EXPECT_EQ(readValue(openPage(), u"AMPluginEnabled-VLNotes"), PlistValue(true));
    std::filesystem::remove_all(s_device->settingsFile());
}

TEST_F(PrefsTest, AFileThatCannotBeReadIsKeptAsItIsAndTheNotificationStillGoesOut)
{
    const std::string unknownForm = "{ AMHostSetting = \"kept\"; }"; // old-style text, not read here
    {
        // The inner block closes the stream, which puts the bytes in the file before the page
        // looks at it.
        std::ofstream out(s_device->settingsFile(), std::ios::binary);
        out << unknownForm;
    }
    setValue(openPage(), u"AMPluginEnabled-VLNotes", PlistValue(false));
    EXPECT_TRUE(awaitNotification().has_value());
    std::ifstream in(s_device->settingsFile(), std::ios::binary);
    // The extra parentheses around the first argument keep this line from being parsed as the
    // declaration of a function.
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, unknownForm);
    std::filesystem::remove(s_device->settingsFile());
}

TEST_F(PrefsTest, AWriterKilledAtAnyMomentNeverLeavesAnUnreadableFile)
{
    // A large file, so that a write takes long enough to be cut at many points.
    PlistValue settings = foreignSettings();
    // Adds 4000 strings of 80 characters, about 320000 characters beside the keys. A small file
    // would be written so quickly that hardly any kill could land inside a write.
    for (int i = 0; i < 4000; ++i)
        settings.setObjectForKey(NSString::fromUTF8("AMForeign-" + std::to_string(i)),
            NSString::fromUTF8(std::string(80, char('a' + i % 26))));
    s_device->writeSettings(settings);
    auto page = openPage();
    // Builds the rows before the fork, so each child inherits them ready made and spends its short
    // life on writing.
    specifiers(page);

    // The fixed seed gives the same delays on each run with the same standard library, and the
    // trace names the round and the delay of a failure.
    std::mt19937 random(20140601);
    std::uniform_int_distribution<int> delayMicroseconds(0, 20000);
    for (int round = 0; round < 25; ++round) {
        int delay = delayMicroseconds(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) + " µs");
        // The child inherits a copy of the page and rewrites the file over and over with a rising
        // limit until it is killed.
        auto writer = vellora::ChildProcess::fork([&] {
            for (std::int64_t value = 0;; ++value)
                setValue(page, u"VelloraURLs", PlistValue(value));
            // Not reached, but it gives the lambda the int result type.
            return 0;
        });
        ASSERT_TRUE(writer) << writer.error().message;
        usleep(useconds_t(delay));
        // SIGKILL cannot be caught, so no clean-up in the child can finish or undo a write that
        // was under way.
        writer->kill(SIGKILL);
        // The file may be read only once the child is gone; otherwise it could still change during
        // the checks, or while the next round starts its own writer.
        writer->wait();

        auto file = foundation::readPlistFile(s_device->settingsFile());
        ASSERT_TRUE(file) << file.error().message;
        ASSERT_TRUE(file->dictionary());
        // Nothing but VelloraURLs may have been added. The start file has 8 foreign entries and
        // 4000 long ones, so a child killed before its first write leaves 4008 and later ones
        // 4009. The file is not reset between rounds, so the key stays once a write has got
        // through.
        EXPECT_EQ(file->dictionary()->size(),
            settings.dictionary()->size() + (file->objectForKey(u"VelloraURLs") ? 1 : 0));
        EXPECT_EQ(*file->objectForKey(u"AMHostNested"), *settings.objectForKey(u"AMHostNested"));
    }
}

TEST_F(PrefsTest, ASettingsFileThatDoesNotParseIsReplacedOneThatHoldsOtherDataIsLeftAlone)
{
    // Wraps a single true in as many dictionaries as asked. The text is well formed at any depth,
    // so a refusal of it comes from the depth alone.
    auto nested = [](int depth) {
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
        for (int i = 0; i < depth; ++i)
            xml += "<dict><key>k</key>";
        xml += "<true/>";
        for (int i = 0; i < depth; ++i)
            xml += "</dict>";
        return xml + "</plist>";
    };
    auto bytes = [](const PlistValue& value, foundation::PlistFormat format) {
        auto encoded = foundation::plistToBytes(value, format);
        return std::string(encoded.begin(), encoded.end());
    };
    // Both values differ from their defaults, so if a reader accepted the intact part of a cut
    // file, the plug-in's link limit or its flags would show it.
    PlistValue disabled;
    disabled.setObjectForKey(u"VelloraURLs", 3);
    disabled.setObjectForKey(u"AMPluginEnabled-VLMail", false);
    const std::string binary = bytes(disabled, foundation::PlistFormat::Binary);
    const std::string xmlText = bytes(disabled, foundation::PlistFormat::XML);
    // The string alone has 4194305 characters, one more than 4 MiB, and the XML around it makes
    // the file larger still.
    std::string oversized = bytes(PlistValue(NSString::fromUTF8(std::string((4 << 20) + 1, 'x'))),
        foundation::PlistFormat::XML);

    // The line runs between damage and meaning. A file that cannot be parsed holds nothing that
    // could be kept, so the pane starts afresh. One that is recognised as something else, such as
    // an array or old-style text, may be of use to its writer and is not touched.
    enum class Pane { Rewrites, LeavesAlone };
    struct Case {
        const char* name;
        std::string content;
        Pane pane;
        const char* problem; // in the page's words; "" when the change held
    };
    // A binary property list ends in a 32-byte trailer that is needed to find its contents, so
    // cutting 10 bytes off the end makes all of it unreadable, although the entries themselves are
    // still there.
    const Case cases[] = {
        { "an empty file", "", Pane::Rewrites, "" },
        { "truncated XML", xmlText.substr(0, xmlText.size() / 2), Pane::Rewrites, "" },
        { "truncated binary", binary.substr(0, binary.size() - 10), Pane::Rewrites, "" },
        { "bytes of no format", "\x01\x02 not a property list", Pane::Rewrites, "" },
        { "over the size limit", oversized, Pane::Rewrites, "" },
        { "nested too deep", nested(40), Pane::Rewrites, "" },
        { "an array", bytes(PlistValue(PlistValue::Array { PlistValue(1) }), foundation::PlistFormat::Binary),
            Pane::LeavesAlone, "left as it is: it holds an array, not a dictionary" },
        { "a string", bytes(PlistValue(u"text"), foundation::PlistFormat::XML), Pane::LeavesAlone,
            "left as it is: it holds a string, not a dictionary" },
        { "old-style text", "{ AMHostSetting = kept; }", Pane::LeavesAlone,
            "left as it is: it is an old-style text property list" },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        {
            std::ofstream out(s_device->settingsFile(), std::ios::binary | std::ios::trunc);
            out << testCase.content;
        }
        // Whatever the file holds, it gives the plug-in nothing: all defaults.
        EXPECT_EQ(pluginReadsSettings().linkLimit, -1);
        EXPECT_EQ(pluginReadsSettings().enabled, vellora::plugin::PluginSettings().enabled);

        auto page = openPage();
        setValue(page, u"VelloraImages", PlistValue(2));
        EXPECT_TRUE(awaitNotification().has_value());
        if (testCase.pane == Pane::Rewrites) {
            EXPECT_EQ(problem(page), "");
            // Just the new key is expected: nothing is salvaged from the content that was
            // replaced.
            PlistValue expected;
            expected.setObjectForKey(u"VelloraImages", 2);
            EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
            EXPECT_EQ(pluginReadsSettings().imageLimit, 2);
        } else {
            // The page puts more text around the reason, so it is searched for and not compared
            // whole.
            EXPECT_NE(problem(page).find(testCase.problem), std::string::npos) << problem(page);
            EXPECT_EQ(bytesOf(s_device->settingsFile()), testCase.content);
            // The refused 2 must not reach the plug-in either, which still reads the default.
            EXPECT_EQ(pluginReadsSettings().imageLimit, -1);
        }
    }
    std::filesystem::remove(s_device->settingsFile());
}

TEST_F(PrefsTest, ASettingsPathThatIsNoFileIsNamedByThePage)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* problem;
    };
    const Case cases[] = {
        { "a folder", [](const auto& path) { std::filesystem::create_directories(path / "inside"); },
            "is a folder, not a file" },
        { "a FIFO", [](const auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
            "is not a regular file" },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.make(s_device->settingsFile());
        auto page = openPage();
        EXPECT_EQ(readValue(page, u"VelloraURLs"), PlistValue(-1));
        EXPECT_NE(problem(page).find(testCase.problem), std::string::npos) << problem(page);
        setValue(page, u"VelloraURLs", PlistValue(1));
        EXPECT_TRUE(awaitNotification().has_value());
        EXPECT_NE(problem(page).find("was not changed: "), std::string::npos) << problem(page);
        EXPECT_NE(problem(page).find(testCase.problem), std::string::npos) << problem(page);
        // The plug-in keeps the values it held (77 here): a file it cannot read tells none.
        EXPECT_EQ(pluginReadsSettings().linkLimit, 77);
        std::filesystem::remove_all(s_device->settingsFile());
    }
}

TEST_F(PrefsTest, ALimitOutsideThirtyTwoBitsIsRefusedAndTheFileKept)
{
    PlistValue before;
    before.setObjectForKey(u"VelloraURLs", 4);
    s_device->writeSettings(before);
    struct Case {
        PlistValue value;
        bool stored;
    };
    // The values lie on and just beyond both ends of the range. 1 << 32 is 4294967296, whose low
    // 32 bits are 0, so if it were stored it would turn into a limit of 0. INT32_MAX + 1 would
    // turn into -2147483648 in the same way. The widening to 64 bits comes before the addition,
    // because in int the sum would overflow. Reals are held to the same range.
    const Case cases[] = {
        { PlistValue(std::int64_t(1) << 32), false },
        { PlistValue(std::int64_t(INT32_MAX) + 1), false },
        { PlistValue(std::int64_t(INT32_MIN) - 1), false },
        { PlistValue(1e10), false },
        { PlistValue(-1e10), false },
        { PlistValue(std::int64_t(INT32_MAX)), true },
        { PlistValue(std::int64_t(INT32_MIN)), true },
        { PlistValue(-1), true },
        { PlistValue(u"4294967296"), true }, // read as INT_MAX, never as another number
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(xml(testCase.value));
        // Each case starts again from a limit of 4, so a refused value can be told by the 4 that
        // is still there.
        s_device->writeSettings(before);
        auto page = openPage();
        setValue(page, u"VelloraURLs", testCase.value);
        if (testCase.stored) {
            EXPECT_EQ(problem(page), "");
            // The value comes back in the form it was given, so the string is still a string and
            // not the number it is read as.
            EXPECT_EQ(readValue(page, u"VelloraURLs"), testCase.value);
        } else {
            EXPECT_NE(problem(page).find("VelloraURLs was not changed"), std::string::npos) << problem(page);
            EXPECT_NE(problem(page).find("-2147483648 to 2147483647"), std::string::npos) << problem(page);
            EXPECT_EQ(xml(s_device->readSettings()), xml(before));
        }
    }
    // The image limit is guarded the same way; the flags are not limits.
    auto page = openPage();
    setValue(page, u"VelloraImages", PlistValue(std::int64_t(1) << 32));
    EXPECT_NE(problem(page).find("VelloraImages was not changed"), std::string::npos) << problem(page);
    // Sent to the page that has just refused a limit, so the empty text below shows two things: a
    // flag has no such range, and a change that holds clears the earlier problem.
    setValue(page, u"AMPluginEnabled-VLMail", PlistValue(std::int64_t(1) << 32));
    EXPECT_EQ(problem(page), "");
}
