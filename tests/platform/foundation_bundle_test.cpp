/*
 * These tests look up localized strings through NSBundle in a made-up app folder under a temporary
 * device root. The fixture chooses the root and creates the folder, the tests write string tables
 * into its language folders and set the device language through DeviceFacts, and the bundle then
 * answers for a key, a default value and a table name. Tables are kept once read, so a test has to
 * write them before its first lookup.
 */
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/NSBundle.h"
#include "platform/foundation/internal/PlistIO.h"
#include "tools/common/TemporaryFolder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace foundation;
using device::DeviceFacts;
using device::DeviceRoot;

namespace {

// A path as the phone sees it: NSBundle is given it as it stands, while the tests put it through
// DeviceRoot::resolve before they touch the disk.
constexpr const char* s_bundlePath = "/Applications/Preferences.app/";

// A device root holding the Settings app's bundle with a few localization tables.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root) << m_root.error();
        DeviceRoot::setCurrent(m_root.path());
        // The folder has to exist before a test asks for the bundle, since a missing one gives
        // null.
        std::filesystem::create_directories(DeviceRoot::resolve(s_bundlePath));
    }

    // The language becomes an .lproj folder and the table a .strings file within it, so "fr" and
    // "Settings~iphone" give fr.lproj/Settings~iphone.strings.
    void writeTable(const std::string& language, const std::string& table, PlistValue::Dictionary strings,
        PlistFormat format = PlistFormat::XML)
    {
        auto folder = DeviceRoot::resolve(s_bundlePath) / (language + ".lproj");
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(
            writePlistFileAtomically(folder / (table + ".strings"), PlistValue(std::move(strings)), format)
                .ok());
    }

    void setLanguage(const std::string& language)
    {
        auto set = DeviceFacts::set("language", language);
        ASSERT_TRUE(set.ok()) << set.error().message;
    }

    vellora::TemporaryFolder m_root { "vellora-bundle" };
};

TEST_F(BundleTest, BundleOnlyForAnExistingFolder)
{
    auto bundle = NSBundle::bundleWithPath(s_bundlePath);
    ASSERT_NE(bundle, nullptr);
    // The bundle reports its path with links resolved, and a temporary folder may itself lie
    // behind a link, so the expected path is made canonical too.
    EXPECT_EQ(bundle->bundlePath(), std::filesystem::weakly_canonical(DeviceRoot::resolve(s_bundlePath)));
    EXPECT_EQ(NSBundle::bundleWithPath("/Applications/Preferences.app"), bundle); // one bundle per folder
    EXPECT_EQ(NSBundle::bundleWithPath("/Applications/Missing.app/"), nullptr);
    // Leaves an empty file at the path, which exists but is no folder.
    std::ofstream(DeviceRoot::resolve("/Applications/File.app"));
    EXPECT_EQ(NSBundle::bundleWithPath("/Applications/File.app"), nullptr);
}

TEST_F(BundleTest, KeysResolveThroughTheLanguageFolders)
{
    // Written in the binary format while the others are XML, so both are read in one test.
    writeTable("fr", "Settings~iphone", { { u"TWITTER", u"Twitter (fr)" } }, PlistFormat::Binary);
    writeTable("en", "Settings~iphone", { { u"TWITTER", u"Twitter" }, { u"NOTES", u"Notes" } });
    writeTable("en", "Search Results", { { u"DOMAIN_MESSAGE", u"Mail" } });
    writeTable("Base", "Settings~ipad", { { u"TWITTER", u"Twitter (base)" }, { u"count", 3 } });
    setLanguage("fr");
    auto bundle = NSBundle::bundleWithPath(s_bundlePath);
    ASSERT_NE(bundle, nullptr);

    struct Case {
        NSString key;
        NSString value;
        NSString table;
        NSString expected;
    };
    // The first folder that has the table decides, in the order device language, en, Base. A key
    // absent from that table gives the default value, or the key itself when the default is empty.
    const Case cases[] = {
        { u"TWITTER", u"", u"Settings~iphone", u"Twitter (fr)" }, // the device language first
        { u"NOTES", u"", u"Settings~iphone", u"NOTES" }, // its table lacks the key: no fallback per key
        { u"DOMAIN_MESSAGE", u"", u"Search Results", u"Mail" }, // no fr table: en stands in
        { u"TWITTER", u"", u"Settings~ipad", u"Twitter (base)" }, // neither fr nor en: Base
        { u"count", u"", u"Settings~ipad", u"count" }, // a value that is no string is absent
        { u"MISSING", u"Default", u"Settings~iphone", u"Default" },
        { u"MISSING", u"", u"No Such Table", u"MISSING" },
        { u"TWITTER", u"", u"../en.lproj/Settings~iphone", u"TWITTER" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.key.UTF8String() + " in " + c.table.UTF8String());
        EXPECT_EQ(bundle->localizedStringForKey(c.key, c.value, c.table), c.expected);
    }
}

TEST_F(BundleTest, DamagedTablesCountAsMissing)
{
    writeTable("en", "Settings~iphone", { { u"TWITTER", u"Twitter" } });
    auto folder = DeviceRoot::resolve(s_bundlePath) / "de.lproj";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Settings~iphone.strings") << "\"TWITTER\" = \"Twitter\";"; // old-style text
    setLanguage("de");
    auto bundle = NSBundle::bundleWithPath(s_bundlePath);
    // The damaged table is passed over and the search goes on to en. Had it counted as an empty
    // table, the answer would be the key "TWITTER".
    EXPECT_EQ(bundle->localizedStringForKey(u"TWITTER", u"", u"Settings~iphone"), NSString(u"Twitter"));
}

TEST_F(BundleTest, TablesAreReadOnce)
{
    writeTable("en", "Localizable", { { u"KEY", u"first" } });
    setLanguage("en");
    auto bundle = NSBundle::bundleWithPath(s_bundlePath);
    EXPECT_EQ(bundle->localizedStringForKey(u"KEY", u"", u""), NSString(u"first")); // "" is Localizable
    // Replaces the file after the first lookup has loaded it. The next lookup names the table in
    // full and must still find the strings first read under the empty name.
    writeTable("en", "Localizable", { { u"KEY", u"second" } });
    EXPECT_EQ(bundle->localizedStringForKey(u"KEY", u"", u"Localizable"), NSString(u"first"));
}

} // namespace
