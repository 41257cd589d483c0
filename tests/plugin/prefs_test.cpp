// The settings pane VelloraPrefsController as the Settings app drives it: its rows and
// footer, the values it shows, and its rewrites of the host's settings file.

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/PlistIO.h"
#include "platform/foundation/RunLoop.h"
#include "platform/preferences/PSListController.h"
#include "tests/support/ScratchDevice.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using foundation::id;
using foundation::NSString;
using foundation::PlistValue;
using preferences::PSListController;
using preferences::PSSpecifier;
using preferences::SpecifierList;

namespace {

const NSString kChangeNotification = u"com.booleanmagic.ActionMenu.settingschange";

class PrefsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_device = new vellora::test::ScratchDevice;
        vellora::test::loadPluginIntoThisProcess();
        foundation::CFNotificationCenterAddObserver(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
            nullptr, &countNotification, kChangeNotification, nullptr,
            foundation::CFNotificationSuspensionBehaviorDeliverImmediately);
    }
    static void TearDownTestSuite()
    {
        delete s_device;
        s_device = nullptr;
    }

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
        objc::Class* cls = objc::objc_getClass("VelloraPrefsController");
        EXPECT_NE(cls, nullptr);
        auto page = objc::alloc<PSListController>(cls);
        page->setBundlePath(s_device->resolve("/Library/ActionMenu/Plugins/Vellora.bundle"));
        return page;
    }

    static SpecifierList specifiers(const foundation::Ref<PSListController>& page)
    {
        return objc::msgSend<SpecifierList()>(page, objc::sel_registerName("specifiers"));
    }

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

    static std::optional<PlistValue> readValue(
        const foundation::Ref<PSListController>& page, const NSString& key)
    {
        return objc::msgSend<std::optional<PlistValue>(id)>(
            page, objc::sel_registerName("readPreferenceValue:"), row(page, key));
    }

    static void setValue(
        const foundation::Ref<PSListController>& page, const NSString& key, std::optional<PlistValue> value)
    {
        objc::msgSend<void(std::optional<PlistValue>, id)>(
            page, objc::sel_registerName("setPreferenceValue:specifier:"), std::move(value), row(page, key));
    }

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
        int before = s_notifications;
        bool arrived = foundation::RunLoop::main().runUntil(
            [&] { return s_notifications > before; }, std::chrono::seconds(30));
        if (!arrived)
            return std::nullopt;
        return s_fileAtNotification;
    }

    static void countNotification(
        foundation::CFNotificationCenterRef, void*, const NSString&, const void*, const PlistValue*)
    {
        ++s_notifications;
        auto file = foundation::readPlistFile(s_device->settingsFile());
        s_fileAtNotification = file ? file.value() : PlistValue(u"(unreadable)");
    }

    static vellora::test::ScratchDevice* s_device;
    static int s_notifications;
    static PlistValue s_fileAtNotification;
};

vellora::test::ScratchDevice* PrefsTest::s_device = nullptr;
int PrefsTest::s_notifications = 0;
PlistValue PrefsTest::s_fileAtNotification;

// A value as XML text, so a difference shows.
std::string xml(const std::optional<PlistValue>& value)
{
    if (!value)
        return "(none)";
    auto bytes = foundation::plistToBytes(*value, foundation::PlistFormat::XML);
    return std::string(bytes.begin(), bytes.end());
}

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
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i], second[i]);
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
    EXPECT_EQ(readValue(page, u"AMPluginEnabled-VLTwitter"), PlistValue(true));
    EXPECT_EQ(readValue(page, u"VelloraURLs"), PlistValue(-1));

    PlistValue settings;
    settings.setObjectForKey(u"AMPluginEnabled-VLTwitter", false);
    settings.setObjectForKey(u"VelloraURLs", 0);
    s_device->writeSettings(settings);
    // The page never caches the file.
    EXPECT_EQ(readValue(page, u"AMPluginEnabled-VLTwitter"), PlistValue(false));
    EXPECT_EQ(readValue(page, u"VelloraURLs"), PlistValue(0));
    EXPECT_EQ(readValue(page, u"VelloraImages"), PlistValue(-1));
}

TEST_F(PrefsTest, AChangeRewritesTheFileKeepingEveryOtherEntryAndThenPostsTheNotification)
{
    // Binary, as the host writes it, with a date and a real that XML text would round.
    ASSERT_TRUE(foundation::writePlistFileAtomically(
        s_device->settingsFile(), foreignSettings(), foundation::PlistFormat::Binary));
    auto page = openPage();
    setValue(page, u"AMPluginEnabled-VLMail", PlistValue(false));
    PlistValue expected = foreignSettings();
    expected.setObjectForKey(u"AMPluginEnabled-VLMail", false);
    EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
    EXPECT_TRUE(s_device->readSettings() == expected) << "a value changed in meaning";
    // Posted after the file took its place: the observer reads the new file.
    EXPECT_EQ(xml(awaitNotification()), xml(expected));

    setValue(page, u"VelloraImages", PlistValue(0));
    expected.setObjectForKey(u"VelloraImages", 0);
    EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
    EXPECT_EQ(xml(awaitNotification()), xml(expected));

    // A change without a value removes the key, the rest stays.
    setValue(page, u"VelloraImages", std::nullopt);
    expected.removeObjectForKey(u"VelloraImages");
    EXPECT_EQ(xml(s_device->readSettings()), xml(expected));
    EXPECT_EQ(readValue(page, u"VelloraImages"), PlistValue(-1));
}

TEST_F(PrefsTest, TheFirstChangeCreatesTheFileWithThatOneKey)
{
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
    EXPECT_TRUE(awaitNotification().has_value());
    EXPECT_TRUE(std::filesystem::is_directory(s_device->settingsFile()));
    EXPECT_EQ(readValue(openPage(), u"AMPluginEnabled-VLNotes"), PlistValue(true));
    std::filesystem::remove_all(s_device->settingsFile());
}

TEST_F(PrefsTest, AFileThatCannotBeReadIsKeptAsItIsAndTheNotificationStillGoesOut)
{
    const std::string unknownForm = "{ AMHostSetting = \"kept\"; }"; // old-style text, not read here
    {
        std::ofstream out(s_device->settingsFile(), std::ios::binary);
        out << unknownForm;
    }
    setValue(openPage(), u"AMPluginEnabled-VLNotes", PlistValue(false));
    EXPECT_TRUE(awaitNotification().has_value());
    std::ifstream in(s_device->settingsFile(), std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, unknownForm);
    std::filesystem::remove(s_device->settingsFile());
}

TEST_F(PrefsTest, AWriterKilledAtAnyMomentNeverLeavesAnUnreadableFile)
{
    // A large file, so that a write takes long enough to be cut at many points.
    PlistValue settings = foreignSettings();
    for (int i = 0; i < 4000; ++i)
        settings.setObjectForKey(NSString::fromUTF8("AMForeign-" + std::to_string(i)),
            NSString::fromUTF8(std::string(80, char('a' + i % 26))));
    s_device->writeSettings(settings);
    auto page = openPage();
    specifiers(page);

    std::mt19937 random(20140601);
    std::uniform_int_distribution<int> delayMicroseconds(0, 20000);
    for (int round = 0; round < 25; ++round) {
        int delay = delayMicroseconds(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) + " µs");
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (std::int64_t value = 0;; ++value)
                setValue(page, u"VelloraURLs", PlistValue(value));
        }
        usleep(useconds_t(delay));
        kill(writer, SIGKILL);
        int status = 0;
        waitpid(writer, &status, 0);

        auto file = foundation::readPlistFile(s_device->settingsFile());
        ASSERT_TRUE(file) << file.error().message;
        ASSERT_TRUE(file->dictionary());
        EXPECT_EQ(file->dictionary()->size(),
            settings.dictionary()->size() + (file->objectForKey(u"VelloraURLs") ? 1 : 0));
        EXPECT_EQ(*file->objectForKey(u"AMHostNested"), *settings.objectForKey(u"AMHostNested"));
    }
}
