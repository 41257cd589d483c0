/*
 * These tests drive DeviceFacts against a property list kept under a temporary device root. A fact
 * is looked at from three sides: as text through get and set, as a typed answer such as locked or
 * idiom, and as a typed entry in the file read back with PlistIO. DeviceFacts and DeviceRoot are
 * used through static calls, so their state belongs to the process and SetUp has to choose a root
 * before a test asks for a fact. Answers are held in memory once read, so a test that writes the
 * file directly calls reload before it expects the new contents. Changes made through set and
 * unset need no reload, even when another process makes them.
 */
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/internal/PlistIO.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace device;
using foundation::NSString;
using foundation::PlistValue;

namespace {

// Each test gets a device root of its own.
class DeviceFactsTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test goes on with the root
    // that an earlier test left current.
    void SetUp() override
    {
        ASSERT_TRUE(m_root) << m_root.error();
        DeviceRoot::setCurrent(m_root.path());
    }

    // The path is resolved anew at each call and so follows whichever root is current at that
    // moment.
    std::filesystem::path factsFile() const { return DeviceRoot::resolve(paths::deviceFacts); }

    // Writes the file behind the back of DeviceFacts: nothing is validated, and facts already read
    // stay as they are until reload. A failed assertion leaves only this helper, so the calling
    // test carries on with the failure recorded.
    void writeFactsFile(const PlistValue::Dictionary& contents)
    {
        std::filesystem::create_directories(factsFile().parent_path());
        ASSERT_TRUE(foundation::writePlistFileAtomically(factsFile(), PlistValue(contents)).ok());
    }

    // Built with the fixture object, before SetUp runs, which is why SetUp can check it and pass
    // on its path.
    vellora::TemporaryFolder m_root { "vellora-facts" };
};

TEST_F(DeviceFactsTest, FreshRootAnswersEveryDefault)
{
    // The pairs stand in the order in which defaults() lists them, because the two lists are
    // compared element by element.
    const std::vector<std::pair<std::string, std::string>> expected = {
        { "cfVersion", "847.2" },
        { "screenScale", "2.0" },
        { "idiom", "phone" },
        { "language", "en" },
        { "locale", "en_US" },
        { "clock", "system" },
        { "locked", "false" },
        { "frontAppOrientation", "1" },
        { "socialAccounts", "Twitter,Facebook,SinaWeibo,TencentWeibo" },
        { "composerTextLimit.Twitter", "140" },
        { "composerTextLimit.Facebook", "none" },
        { "composerTextLimit.SinaWeibo", "none" },
        { "composerTextLimit.TencentWeibo", "none" },
        { "canSendMail", "true" },
        { "canSendText", "true" },
        { "canSendAttachments", "true" },
        { "remindersAccess", "granted" },
    };
    // Comparing whole lists also catches a fact too many or in another place, so a new fact has to
    // be added to the list above at its own position.
    EXPECT_EQ(DeviceFacts::defaults(), expected);
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        EXPECT_EQ(DeviceFacts::get(key), value);
    }

    EXPECT_DOUBLE_EQ(DeviceFacts::cfVersion(), 847.2);
    EXPECT_DOUBLE_EQ(DeviceFacts::screenScale(), 2.0);
    EXPECT_EQ(DeviceFacts::idiom(), Idiom::Phone);
    // The text "system" has no time to give, so the typed answer is an empty optional.
    EXPECT_EQ(DeviceFacts::fixedClock(), std::nullopt);
    EXPECT_FALSE(DeviceFacts::locked());
    EXPECT_EQ(DeviceFacts::frontAppOrientation(), 1);
    EXPECT_EQ(DeviceFacts::socialAccounts(),
        (std::vector<std::string> { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo" }));
    EXPECT_EQ(DeviceFacts::composerTextLimit("Twitter"), 140);
    // An empty limit covers two situations: Facebook has a fact whose value is "none", while Mail
    // has no such fact at all.
    EXPECT_EQ(DeviceFacts::composerTextLimit("Facebook"), std::nullopt);
    EXPECT_EQ(DeviceFacts::composerTextLimit("Mail"), std::nullopt);
    EXPECT_TRUE(DeviceFacts::canSendMail());
    EXPECT_TRUE(DeviceFacts::canSendText());
    EXPECT_TRUE(DeviceFacts::canSendAttachments());
    EXPECT_TRUE(DeviceFacts::remindersAccessGranted());
    // Asking for an unknown name gives an empty optional, whereas set and unset report an error
    // for it.
    EXPECT_EQ(DeviceFacts::get("volume"), std::nullopt);
}

TEST_F(DeviceFactsTest, SetStoresTheValueInItsCanonicalForm)
{
    struct Case {
        std::string key, value, stored;
    };
    // The cases share one root and run in order, so later ones overwrite earlier ones. Numbers
    // that are reals gain a decimal part ("793" becomes "793.0"). An account list loses its spaces
    // and repeats, so "Twitter, SinaWeibo,Twitter" is kept as "Twitter,SinaWeibo", and an empty
    // list is written as "none".
    const std::vector<Case> cases = {
        { "cfVersion", "793", "793.0" },
        { "screenScale", "3", "3.0" },
        { "idiom", "none", "none" },
        { "language", "zh_CN", "zh_CN" },
        { "locale", "th_TH@calendar=buddhist", "th_TH@calendar=buddhist" },
        { "clock", "2014-03-01T09:30:00Z", "2014-03-01T09:30:00Z" },
        { "locked", "true", "true" },
        { "frontAppOrientation", "4", "4" },
        { "socialAccounts", "Twitter, SinaWeibo,Twitter", "Twitter,SinaWeibo" },
        { "socialAccounts", "", "none" },
        { "socialAccounts", "none", "none" },
        { "composerTextLimit.Twitter", "0", "0" },
        { "composerTextLimit.Twitter", "none", "none" },
        { "composerTextLimit.Facebook", "63206", "63206" },
        { "canSendAttachments", "false", "false" },
        { "remindersAccess", "denied", "denied" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        auto stored = DeviceFacts::set(c.key, c.value);
        ASSERT_TRUE(stored.ok()) << stored.error().message;
        EXPECT_EQ(DeviceFacts::get(c.key), c.stored);
        // Drops the values held in memory, so the second get has to take its answer from the file.
        // Without this step the test could pass on memory alone.
        DeviceFacts::reload();
        EXPECT_EQ(DeviceFacts::get(c.key), c.stored) << "not kept in the file";
    }
}

TEST_F(DeviceFactsTest, TypedAnswersFollowTheSetValues)
{
    // All the facts are set before the first is checked, which also shows that storing one leaves
    // the others as they were.
    ASSERT_TRUE(DeviceFacts::set("idiom", "pad").ok());
    ASSERT_TRUE(DeviceFacts::set("locked", "true").ok());
    ASSERT_TRUE(DeviceFacts::set("frontAppOrientation", "3").ok());
    ASSERT_TRUE(DeviceFacts::set("socialAccounts", "Facebook").ok());
    ASSERT_TRUE(DeviceFacts::set("composerTextLimit.Twitter", "none").ok());
    ASSERT_TRUE(DeviceFacts::set("composerTextLimit.TencentWeibo", "12").ok());
    ASSERT_TRUE(DeviceFacts::set("remindersAccess", "denied").ok());
    ASSERT_TRUE(DeviceFacts::set("canSendText", "false").ok());

    EXPECT_EQ(DeviceFacts::idiom(), Idiom::Pad);
    EXPECT_TRUE(DeviceFacts::locked());
    EXPECT_EQ(DeviceFacts::frontAppOrientation(), 3);
    EXPECT_EQ(DeviceFacts::socialAccounts(), std::vector<std::string> { "Facebook" });
    // Here "none" replaces the default of 140, so the empty answer comes from the stored value and
    // not from a missing one.
    EXPECT_EQ(DeviceFacts::composerTextLimit("Twitter"), std::nullopt);
    EXPECT_EQ(DeviceFacts::composerTextLimit("TencentWeibo"), 12);
    EXPECT_FALSE(DeviceFacts::remindersAccessGranted());
    EXPECT_FALSE(DeviceFacts::canSendText());
    // This fact was never set and must keep its default although its neighbour canSendText was
    // turned off.
    EXPECT_TRUE(DeviceFacts::canSendMail());
}

TEST_F(DeviceFactsTest, FixedClockReadsIso8601Times)
{
    struct Case {
        std::string text;
        double seconds;
    };
    // Seconds count from 1970 in UTC. A time with no zone is taken as UTC and a date alone as its
    // midnight: 1393632000 plus 9.5 hours (34200 s) is 1393666200. Offsets are taken away to reach
    // UTC, so 10:30+01:00 and 04:00-0530 both mean 09:30Z.
    const std::vector<Case> cases = {
        { "1970-01-01T00:00:00Z", 0 },
        { "2014-03-01T09:30:00Z", 1393666200 },
        { "2014-03-01T09:30:00", 1393666200 },
        { "2014-03-01T10:30:00+01:00", 1393666200 },
        { "2014-03-01T04:00:00-0530", 1393666200 },
        { "2014-03-01T09:30Z", 1393666200 },
        { "2014-03-01T09:30:00.25Z", 1393666200.25 },
        { "2014-03-01", 1393632000 },
        { "2016-02-29T12:00:00Z", 1456747200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(DeviceFacts::set("clock", c.text).ok());
        // The next line dereferences the optional, which is undefined when it is empty, so this
        // check has to be fatal.
        ASSERT_TRUE(DeviceFacts::fixedClock().has_value());
        EXPECT_DOUBLE_EQ(*DeviceFacts::fixedClock(), c.seconds);
    }
    // Going back to "system" must clear the fixed time left by the last case.
    ASSERT_TRUE(DeviceFacts::set("clock", "system").ok());
    EXPECT_EQ(DeviceFacts::fixedClock(), std::nullopt);
}

TEST_F(DeviceFactsTest, SetRefusesBadValuesSayingWhatWouldBeRight)
{
    struct Case {
        // The message is a fragment to be found anywhere in the error text, so a case can name
        // just the part that matters to it.
        std::string key, value, message;
    };
    // Words are matched by exact case, so "TRUE" and "twitter" are refused. A value must also make
    // sense beyond its shape: 30 February looks like a date, and "nan" can pass for a number, yet
    // both are turned down. Text left over after a valid time spoils the whole value, and one
    // unknown account spoils the whole list.
    const std::vector<Case> cases = {
        { "locked", "yes", "locked must be true or false" },
        { "canSendMail", "TRUE", "canSendMail must be true or false" },
        { "frontAppOrientation", "5", "frontAppOrientation must be an orientation from 1 to 4" },
        { "frontAppOrientation", "0", "from 1 to 4" },
        { "frontAppOrientation", "2.5", "from 1 to 4" },
        { "idiom", "tv", "idiom must be phone, pad or none" },
        { "remindersAccess", "maybe", "remindersAccess must be granted or denied" },
        { "clock", "yesterday", "clock must be system or an ISO 8601 time" },
        { "clock", "2014-02-30T00:00:00Z", "ISO 8601" },
        { "clock", "2014-03-01T24:00:00Z", "ISO 8601" },
        { "clock", "2014-03-01T09:30:00Zjunk", "ISO 8601" },
        { "socialAccounts", "Twitter,MySpace", "socialAccounts must be a comma list of Twitter, Facebook" },
        { "socialAccounts", "twitter", "comma list" },
        { "composerTextLimit.Twitter", "-1", "a non-negative integer or none" },
        { "composerTextLimit.Twitter", "ten", "a non-negative integer or none" },
        { "cfVersion", "abc", "cfVersion must be a non-negative number" },
        { "cfVersion", "nan", "non-negative number" },
        { "screenScale", "0", "screenScale must be a positive number" },
        { "language", "../en", "language must be a language code" },
        { "language", "", "language code" },
        { "locale", "en US", "locale must be an ICU locale" },
        { "volume", "11", "unknown device fact 'volume'; known facts: cfVersion, screenScale" },
        { "composerTextLimit.Mail", "10", "unknown device fact 'composerTextLimit.Mail'" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = '" + c.value + "'");
        auto stored = DeviceFacts::set(c.key, c.value);
        ASSERT_FALSE(stored.ok());
        EXPECT_NE(stored.error().message.find(c.message), std::string::npos) << stored.error().message;
    }
    // Since no set succeeded on this fresh root, the file must not exist at all, which shows that
    // a value is checked before anything is written.
    EXPECT_FALSE(std::filesystem::exists(factsFile())) << "a refused value was written";
    EXPECT_EQ(DeviceFacts::get("locked"), "false");
}

TEST_F(DeviceFactsTest, FileKeepsTypedValues)
{
    // One fact is set for each kind of entry the file can hold here: boolean, integer, real and
    // array of strings.
    ASSERT_TRUE(DeviceFacts::set("locked", "true").ok());
    ASSERT_TRUE(DeviceFacts::set("frontAppOrientation", "2").ok());
    ASSERT_TRUE(DeviceFacts::set("screenScale", "3").ok());
    ASSERT_TRUE(DeviceFacts::set("socialAccounts", "Twitter,Facebook").ok());

    // The file is read without DeviceFacts, which would turn the entries back into text and hide
    // their types.
    auto file = foundation::readPlistFile(factsFile());
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(*file->objectForKey(u"locked"), PlistValue(true));
    EXPECT_EQ(*file->objectForKey(u"frontAppOrientation"), PlistValue(std::int64_t(2)));
    // The text "3" must come back as a real, since a scale may have a fraction, while
    // frontAppOrientation stays an integer.
    EXPECT_EQ(*file->objectForKey(u"screenScale"), PlistValue(3.0));
    EXPECT_EQ(*file->objectForKey(u"socialAccounts"),
        PlistValue(PlistValue::Array { PlistValue(u"Twitter"), PlistValue(u"Facebook") }));
}

TEST_F(DeviceFactsTest, ValuesWrittenIntoTheFileOverrideDefaultsAndBadOnesAreIgnored)
{
    // Each entry is judged by itself, so a bad one falls back to its default without costing the
    // good ones beside it.
    writeFactsFile({
        { u"cfVersion", PlistValue(793.0) }, { u"locked", PlistValue(true) },
        { u"frontAppOrientation", PlistValue(std::int64_t(9)) }, // out of range: default
        { u"idiom", PlistValue(true) }, // wrong type: default
        { u"socialAccounts", PlistValue(PlistValue::Array { PlistValue(u"Facebook"), PlistValue(7) }) },
        { u"composerTextLimit.Twitter", PlistValue(std::int64_t(20)) },
        { u"volume", PlistValue(std::int64_t(11)) }, // unknown: ignored
    });
    DeviceFacts::reload();

    EXPECT_DOUBLE_EQ(DeviceFacts::cfVersion(), 793.0);
    EXPECT_TRUE(DeviceFacts::locked());
    EXPECT_EQ(DeviceFacts::frontAppOrientation(), 1);
    EXPECT_EQ(DeviceFacts::idiom(), Idiom::Phone);
    // The array held one valid name and the number 7. One bad element discards the whole list, so
    // the four default accounts answer; keeping the valid part would have given 1.
    EXPECT_EQ(DeviceFacts::socialAccounts().size(), 4u);
    EXPECT_EQ(DeviceFacts::composerTextLimit("Twitter"), 20);
    EXPECT_EQ(DeviceFacts::all().count("volume"), 0u);
}

TEST_F(DeviceFactsTest, AnUnreadableFileReadsAsDefaults)
{
    // A fresh root has no folder for the file yet, and an ofstream does not create one.
    std::filesystem::create_directories(factsFile().parent_path());
    // The text breaks off inside the value's tag, so the file cannot be parsed although its
    // beginning names a known fact.
    std::ofstream(factsFile()) << "<plist><dict><key>locked</key><tru";
    DeviceFacts::reload();
    EXPECT_FALSE(DeviceFacts::locked());

    // A damaged file must not block later changes: set succeeds over it, and the reload shows that
    // the file can be read again.
    ASSERT_TRUE(DeviceFacts::set("locked", "true").ok());
    DeviceFacts::reload();
    EXPECT_TRUE(DeviceFacts::locked());
}

TEST_F(DeviceFactsTest, FactsAreReadOnceUntilReload)
{
    // This first question is what loads the facts. Without it the file written next would be met
    // at the first read, and the test would show nothing about values being held.
    EXPECT_FALSE(DeviceFacts::locked());
    // Another process (vellora) rewrites the file.
    writeFactsFile({ { u"locked", PlistValue(true) }, { u"idiom", PlistValue(u"pad") } });
    EXPECT_FALSE(DeviceFacts::locked());
    EXPECT_EQ(DeviceFacts::idiom(), Idiom::Phone);

    DeviceFacts::reload();
    EXPECT_TRUE(DeviceFacts::locked());
    EXPECT_EQ(DeviceFacts::idiom(), Idiom::Pad);
}

// What another process sets or unsets through DeviceFacts reaches this one at its next
// answer, with no reload.
TEST_F(DeviceFactsTest, AChangeMadeByAnotherProcessIsSeenAtTheNextAnswer)
{
    // Puts a complete file in place first, so the other process changes an existing file.
    ASSERT_TRUE(DeviceFacts::installDefaults().ok());
    // Runs the change in a forked child and turns its result into an exit status, 0 for success
    // and 1 for failure. The parent waits for the child, so the change is finished when this
    // returns. A child ended by a signal counts as a failure too.
    auto inAnotherProcess = [](const std::function<bool()>& change) {
        auto child = vellora::ChildProcess::fork([&] { return change() ? 0 : 1; });
        // The -1 only fills the variable when the fork failed; the test of child on the next line
        // then stops before the status is looked at.
        int status = child ? child->wait() : -1;
        return child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // Both facts are asked for before the change, so this process already holds the old values and
    // the later answers cannot come from a first read.
    EXPECT_FALSE(DeviceFacts::locked());
    EXPECT_TRUE(DeviceFacts::hasSocialAccount("Facebook"));

    ASSERT_TRUE(inAnotherProcess([] {
        // The child works on its own copy of memory after the fork, so nothing it stores there can
        // reach the parent; the new values have to come through the file.
        return DeviceFacts::set("locked", "true").ok() && DeviceFacts::set("socialAccounts", "Twitter").ok();
    }));
    EXPECT_TRUE(DeviceFacts::locked());
    EXPECT_FALSE(DeviceFacts::hasSocialAccount("Facebook"));
    EXPECT_TRUE(DeviceFacts::hasSocialAccount("Twitter"));

    ASSERT_TRUE(inAnotherProcess([] { return DeviceFacts::unset("locked").ok(); }));
    EXPECT_FALSE(DeviceFacts::locked());
    // Only locked was unset, so the account list set by the earlier child must still stand.
    EXPECT_EQ(DeviceFacts::get("socialAccounts"), "Twitter");
}

TEST_F(DeviceFactsTest, UnsetReturnsToTheDefault)
{
    ASSERT_TRUE(DeviceFacts::set("composerTextLimit.Twitter", "5").ok());
    ASSERT_TRUE(DeviceFacts::unset("composerTextLimit.Twitter").ok());
    EXPECT_EQ(DeviceFacts::composerTextLimit("Twitter"), 140);
    // An unknown name is an error here as it is for set, not a quiet success.
    EXPECT_FALSE(DeviceFacts::unset("volume").ok());
}

TEST_F(DeviceFactsTest, InstallDefaultsFillsTheFileAndKeepsWhatWasSet)
{
    // One value is valid and differs from its default; the other is not among the allowed idioms.
    writeFactsFile({ { u"locked", PlistValue(true) }, { u"idiom", PlistValue(u"tv") } });
    ASSERT_TRUE(DeviceFacts::installDefaults().ok());

    auto file = foundation::readPlistFile(factsFile());
    ASSERT_TRUE(file.ok());
    for (const auto& [key, value] : DeviceFacts::defaults()) {
        SCOPED_TRACE(key);
        EXPECT_NE(file->objectForKey(NSString::fromUTF8(key)), nullptr);
    }
    EXPECT_EQ(*file->objectForKey(u"locked"), PlistValue(true));
    // A stored value that would be ignored on reading is replaced by its default, while the valid
    // one above is kept.
    EXPECT_EQ(*file->objectForKey(u"idiom"), PlistValue(u"phone"));
    EXPECT_TRUE(DeviceFacts::locked());
}

TEST_F(DeviceFactsTest, EachRootHasItsOwnFacts)
{
    ASSERT_TRUE(DeviceFacts::set("locked", "true").ok());
    {
        // This folder's object ends with the block, so the first root has to be made current again
        // before the next question.
        vellora::TemporaryFolder other("vellora-facts");
        ASSERT_TRUE(other) << other.error();
        DeviceRoot::setCurrent(other.path());
        // No reload is called: changing the root must by itself keep the first root's value from
        // answering here.
        EXPECT_FALSE(DeviceFacts::locked());
    }
    DeviceRoot::setCurrent(m_root.path());
    EXPECT_TRUE(DeviceFacts::locked());
}

TEST_F(DeviceFactsTest, PhonePathsResolveUnderTheRoot)
{
    struct Case {
        std::string phonePath, underRoot;
    };
    // Each ".." is dropped and does not take back the folder before it, so "/Library/./../../x"
    // gives "Library/x" and no path climbs above the root. A closing slash and doubled slashes
    // disappear, and a relative path is taken from the root.
    const std::vector<Case> cases = {
        { "/var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist",
            "var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist" },
        { "/Library/ActionMenu/Plugins/Vellora.bundle/", "Library/ActionMenu/Plugins/Vellora.bundle" },
        { "/../../etc/passwd", "etc/passwd" },
        { "/Library/./../../x", "Library/x" },
        { "relative//path", "relative/path" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phonePath);
        EXPECT_EQ(DeviceRoot::resolve(c.phonePath), m_root / c.underRoot);
    }
}

} // namespace
