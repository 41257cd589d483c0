/*
 * Covers NSDate and NSDateFormatter as they depend on the facts of the device: the clock, which
 * may be fixed or follow the system, and the locale, which brings language and calendar. A test
 * sets the facts first and then asks for the date or makes a formatter. The order counts for the
 * formatter, which keeps the locale that was set when it was created.
 */
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSDateFormatter.h"
#include "tools/common/TemporaryFolder.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

using namespace foundation;
using device::DeviceFacts;
using device::DeviceRoot;

namespace {

// Each test runs on a device root of its own, whose facts it sets.
class DateTest : public ::testing::Test {
protected:
    // The root is made current before any fact is set, so the facts belong to this test's device.
    void SetUp() override
    {
        ASSERT_TRUE(m_root) << m_root.error();
        DeviceRoot::setCurrent(m_root.path());
    }

    // A failed ASSERT leaves only this helper; the calling test goes on with the fact unset.
    void setFact(const std::string& key, const std::string& value)
    {
        auto set = DeviceFacts::set(key, value);
        ASSERT_TRUE(set.ok()) << set.error().message;
    }

    vellora::TemporaryFolder m_root { "vellora-date" };
};

TEST_F(DateTest, DateReadsTheFixedDeviceClock)
{
    setFact("clock", "2014-03-01T09:30:00Z");
    // 2014-03-01T09:30:00Z is 1393666200 seconds after 1970.
    EXPECT_DOUBLE_EQ(NSDate::date().timeIntervalSince1970(), 1393666200.0);
    // The reference date is the start of 2001, 978307200 seconds after 1970, so this clock reads
    // 415359000 there.
    EXPECT_DOUBLE_EQ(NSDate::date().timeIntervalSinceReferenceDate(), 1393666200.0 - 978307200.0);
    EXPECT_EQ(NSDate::date().plistDate(), PlistDate { 1393666200.0 - 978307200.0 });
}

TEST_F(DateTest, DateFollowsTheSystemClockOtherwise)
{
    setFact("clock", "system");
    // The date is read between two readings of the same clock and must lie between them. Equal
    // values are allowed, since the clock may not have moved from one call to the next.
    auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double now = NSDate::date().timeIntervalSince1970();
    auto after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST_F(DateTest, YearFormatFollowsTheDeviceCalendar)
{
    // The locale decides both parts of the result. Its calendar gives the year, and the Buddhist
    // one counts 543 more, so 2014 becomes 2557 even with English as the language. Its language
    // gives the month's name. An empty format gives an empty string.
    struct Case {
        const char* clock;
        const char* locale;
        const char* format;
        const char* expected;
    };
    // Mid-month noon, so that no time zone moves the date into another year or month.
    const Case cases[] = {
        { "2014-06-15T12:00:00Z", "en_US", "yyyy", "2014" },
        { "2015-06-15T12:00:00Z", "en_US", "yyyy", "2015" },
        { "2014-06-15T12:00:00Z", "th_TH@calendar=buddhist", "yyyy", "2557" },
        { "2015-06-15T12:00:00Z", "th_TH@calendar=buddhist", "yyyy", "2558" },
        { "2014-06-15T12:00:00Z", "en_US@calendar=buddhist", "yyyy", "2557" },
        { "2014-06-15T12:00:00Z", "en_US", "MMMM yyyy", "June 2014" },
        { "2014-06-15T12:00:00Z", "de_DE", "MMMM yyyy", "Juni 2014" },
        { "2014-06-15T12:00:00Z", "en_US", "", "" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.clock) + " " + c.locale + " \"" + c.format + "\"");
        // Both facts are set before the formatter is made, and each row makes a new one, because
        // an existing formatter would keep the locale of an earlier row.
        setFact("clock", c.clock);
        setFact("locale", c.locale);
        auto formatter = NSDateFormatter::create();
        formatter->setDateFormat(NSString::fromUTF8(c.format));
        EXPECT_EQ(formatter->stringFromDate(NSDate::date()).UTF8String(), c.expected);
    }
}

TEST_F(DateTest, FormatterKeepsTheLocaleItWasMadeWith)
{
    setFact("clock", "2014-06-15T12:00:00Z");
    setFact("locale", "th_TH@calendar=buddhist");
    auto formatter = NSDateFormatter::create();
    formatter->setDateFormat(u"yyyy");
    // Changed after the formatter exists: a year of 2014 below would mean that it looks the locale
    // up again when formatting.
    setFact("locale", "en_US");
    EXPECT_EQ(formatter->stringFromDate(NSDate::date()), NSString(u"2557"));
    EXPECT_TRUE(formatter->isKindOfClass(objc::objc_getClass("NSDateFormatter")));
}

TEST_F(DateTest, DatesConvertBetweenEpochs)
{
    // 12.5 and the sum are both exact in a double, so the dates made from either epoch can be
    // compared for equality without a tolerance.
    NSDate date = NSDate::dateWithTimeIntervalSince1970(978307200.0 + 12.5);
    EXPECT_DOUBLE_EQ(date.timeIntervalSinceReferenceDate(), 12.5);
    EXPECT_EQ(NSDate::fromPlistDate(PlistDate { 12.5 }), date);
    EXPECT_EQ(NSDate::dateWithTimeIntervalSinceReferenceDate(12.5), date);
}

} // namespace
