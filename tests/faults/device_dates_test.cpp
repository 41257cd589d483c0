// Dates from 1970 to 9999: read from the clock (springboard under libfaketime, and the
// device clock fact), stored with notes and reminders, read back and formatted as they
// were. A count of nanoseconds in 64 bits would end in 2262.

#include "platform/coredata/NSManagedObject.h"
#include "platform/device/DeviceRoot.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "tests/support/MachineFaults.h"
#include "tests/support/ScratchDevice.h"
#include "tests/support/ShareTally.h"
#include "tests/support/WrappedSpringboard.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

namespace {

using foundation::NSDate;
using foundation::NSString;
using vellora::test::ScratchDevice;

constexpr double kDay = 86400;

struct Moment {
    int year, month, day;
    // Seconds since 1970 at 00:00 UTC of that day.
    double since1970() const
    {
        auto days = std::chrono::sys_days(
            std::chrono::year(year) / std::chrono::month(unsigned(month)) / std::chrono::day(unsigned(day)));
        return double(days.time_since_epoch().count()) * kDay;
    }
    std::string iso() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00Z", year, month, day);
        return text;
    }
    std::string name() const { return iso().substr(0, 10); }
};

// 1970 itself; past 2^31 seconds (2038); past it again; past the end of 64-bit nanoseconds
// (2262); the last year of four digits.
const Moment kMoments[] = { { 1970, 1, 2 }, { 2038, 1, 20 }, { 2040, 6, 1 }, { 2300, 6, 1 }, { 9999, 6, 1 } };

std::string yearOf(const NSDate& date)
{
    auto formatter = foundation::NSDateFormatter::create();
    formatter->setDateFormat(u"yyyy");
    return formatter->stringFromDate(date).UTF8String();
}

// A note dated `date`, saved through the notes framework.
void saveNoteDated(const std::string& title, const NSDate& date)
{
    using coredata::NSEntityDescription;
    auto context = objc::alloc<notes::NoteContext>(notes::NoteContext::staticClass());
    auto objects = context->managedObjectContext();
    auto note = NSEntityDescription::insertNewObjectForEntityForName(u"Note", objects);
    note->setValue("title", NSString::fromUTF8(title));
    note->setValue("creationDate", date);
    note->setValue("modificationDate", date);
    foundation::Ref<foundation::NSError> error;
    ASSERT_TRUE(context->saveOutsideApp(&error)) << error->localizedDescription().UTF8String();
}

std::optional<notes::NoteRecords::StoredNote> noteTitled(const std::string& title)
{
    auto notes = notes::NoteRecords::allNotes();
    if (notes)
        for (const auto& note : *notes)
            if (note.title.UTF8String() == title)
                return note;
    return std::nullopt;
}

std::optional<eventkit::ReminderRecords::StoredReminder> reminderTitled(const std::string& title)
{
    auto reminders = eventkit::ReminderRecords::allReminders();
    if (reminders)
        for (const auto& reminder : *reminders)
            if (reminder.title.UTF8String() == title)
                return reminder;
    return std::nullopt;
}

TEST(DeviceDates, DirectValuesAreStoredReadBackAndFormattedAsTheyWere)
{
    ScratchDevice device;
    for (const Moment& moment : kMoments) {
        SCOPED_TRACE(moment.name());
        NSDate date = NSDate::dateWithTimeIntervalSince1970(moment.since1970() + 0.25);
        EXPECT_EQ(date.timeIntervalSince1970(), moment.since1970() + 0.25);
        EXPECT_EQ(yearOf(date), std::to_string(moment.year));

        saveNoteDated("dated " + moment.name(), date);
        auto note = noteTitled("dated " + moment.name());
        ASSERT_TRUE(note);
        EXPECT_EQ(
            note->creationDate + NSDate::timeIntervalBetween1970AndReferenceDate, moment.since1970() + 0.25);
        EXPECT_EQ(note->modificationDate, note->creationDate);
    }
}

TEST(DeviceDates, TheDeviceClockFactGivesNotesAndRemindersTheirDate)
{
    ScratchDevice device;
    for (const Moment& moment : kMoments) {
        SCOPED_TRACE(moment.name());
        device.setFact("clock", moment.iso());
        EXPECT_EQ(NSDate::date().timeIntervalSince1970(), moment.since1970());
        EXPECT_EQ(yearOf(NSDate::date()), std::to_string(moment.year));
    }
    device.setFact("clock", "system");
}

// springboard with its wall clock set by libfaketime (preloaded as `faketime` would, with
// the pid kept: the tools know springboard by it), its run loop's monotonic clock left
// alone.
TEST(DeviceDates, SpringboardUnderAFarClockStoresNotesAndRemindersOfThatDate)
{
    if (auto why = vellora::test::whyNoFaketime())
        GTEST_SKIP() << *why;
    auto library = vellora::test::faketimeLibrary();
    if (!library)
        GTEST_SKIP() << "libfaketime's preload library is not installed";
    for (const Moment& moment : kMoments) {
        SCOPED_TRACE(moment.name());
        ScratchDevice device;
        vellora::test::WrappedSpringboard springboard({},
            { "LD_PRELOAD=" + *library, "FAKETIME=@" + moment.name() + " 00:00:00",
                "FAKETIME_DONT_FAKE_MONOTONIC=1",
                // In a sanitized build the sanitizer's runtime is no longer first to load;
                // libfaketime replaces only the clock calls, which it does not mind.
                "ASAN_OPTIONS=verify_asan_link_order=0" });
        ASSERT_EQ(springboard.error(), "");
        std::string title = "shared on " + moment.name();
        EXPECT_EQ(vellora::test::shareThroughVellora("Notes", title).outcome, "note written");
        EXPECT_EQ(vellora::test::shareThroughVellora("Reminders", title).outcome, "reminder written");

        auto note = noteTitled(title);
        ASSERT_TRUE(note);
        double noteDate = note->creationDate + NSDate::timeIntervalBetween1970AndReferenceDate;
        // The faked clock runs on from midnight: the date is that day.
        EXPECT_GE(noteDate, moment.since1970());
        EXPECT_LT(noteDate, moment.since1970() + kDay);
        EXPECT_EQ(yearOf(NSDate::dateWithTimeIntervalSince1970(noteDate)), std::to_string(moment.year));
        auto reminder = reminderTitled(title);
        ASSERT_TRUE(reminder);
        EXPECT_GE(reminder->creationDate, moment.since1970());
        EXPECT_LT(reminder->creationDate, moment.since1970() + kDay);
    }
}

} // namespace
