// Each share is told its own outcome: springboard keeps what became of each request by its
// sender, so two shares at once to different services are each told theirs, and a message
// log that cannot be written changes nothing of what a share is told.

#include "platform/device/DeviceRoot.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "tests/support/RunningSpringboard.h"
#include "tests/support/ScratchDevice.h"
#include "tests/support/ShareTally.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using vellora::test::ScratchDevice;
using vellora::test::shareThroughVellora;

// Asks the records themselves, not what the share was told, so the two can be compared. Records
// that can't be read count as not stored. Titles are matched whole, so each share needs a title of
// its own.
bool noteStored(const std::string& title)
{
    auto notes = notes::NoteRecords::allNotes();
    return notes && std::any_of(notes->begin(), notes->end(), [&](const auto& note) {
        return note.title.UTF8String() == title;
    });
}

// As noteStored, for reminders: a failed read answers false.
bool reminderStored(const std::string& title)
{
    auto reminders = eventkit::ReminderRecords::allReminders();
    return reminders && std::any_of(reminders->begin(), reminders->end(), [&](const auto& reminder) {
        return reminder.title.UTF8String() == title;
    });
}

TEST(ShareOutcomes, TwoSharesAtOnceToDifferentServicesAreEachToldTheirOwn)
{
    // Made before springboard and so destroyed after it: the device is there for as long as
    // springboard is.
    ScratchDevice device;
    vellora::test::RunningSpringboard springboard;
    struct Case {
        const char* access;
        const char* reminderOutcome;
    };
    // Only the Reminders outcome changes with access; the note beside it must be written in both
    // cases.
    const Case cases[] = {
        { "denied", "reminder not written: access denied" },
        { "granted", "reminder written" },
    };
    vellora::test::ShareTally tally { "a Reminders share beside a Notes share" };
    for (const Case& c : cases) {
        // Set before the four rounds, while no share of this test is under way.
        device.setFact("remindersAccess", c.access);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string("access ") + c.access + ", round " + std::to_string(round));
            // Access and round are part of the title, as in "note beside a reminder, denied 0", so
            // a record left by an earlier round is never taken for this one.
            std::string note
                = std::string("note beside a reminder, ") + c.access + " " + std::to_string(round);
            std::string reminder
                = std::string("reminder beside a note, ") + c.access + " " + std::to_string(round);
            // Each result is written by one thread alone, and toldNote is read only after the
            // join.
            vellora::test::ShareResult toldNote, toldReminder;
            // Notes shares from a second thread while this one shares to Reminders, so the two
            // requests can be open together.
            std::thread notes([&] { toldNote = shareThroughVellora("Notes", note); });
            toldReminder = shareThroughVellora("Reminders", reminder);
            notes.join();

            EXPECT_EQ(toldNote.outcome, "note written");
            EXPECT_TRUE(noteStored(note));
            EXPECT_EQ(toldReminder.outcome, c.reminderOutcome);
            // Compares the record with what the share was told, not with the case: a reminder
            // stored but told as denied fails here, and so does one told as arrived but missing.
            EXPECT_EQ(reminderStored(reminder), toldReminder.arrived);
            // The reminders alone are tallied: two kinds of access by four rounds, eight shares.
            tally.count(reminderStored(reminder), toldReminder);
        }
    }
    tally.print();
    EXPECT_EQ(tally.toldWrongly, 0);
}

TEST(ShareOutcomes, AMessageLogThatCannotBeWrittenChangesNothingOfWhatAShareIsTold)
{
    ScratchDevice device;
    vellora::test::RunningSpringboard springboard;
    // A folder where the log's file would be: its every open fails.
    fs::path log = device::DeviceRoot::resolve(device::paths::messageLog);
    std::error_code ignored;
    // The error code keeps remove from throwing, whatever it finds there.
    fs::remove(log, ignored);
    // The inner folder keeps the outer one from being empty, so a plain remove could not clear it
    // away. This is done with springboard already running and before the first share.
    fs::create_directories(log / "in the way");

    vellora::test::ShareTally tally { "a message log that cannot be opened" };
    for (int i = 0; i < 6; ++i) {
        std::string title = "note with no log " + std::to_string(i);
        auto told = shareThroughVellora("Notes", title);
        // The title is printed on failure, to tell which of the six shares went wrong.
        EXPECT_EQ(told.outcome, "note written") << title;
        EXPECT_EQ(told.status, 0);
        EXPECT_TRUE(noteStored(title));
        tally.count(noteStored(title), told);
    }
    tally.print();
    EXPECT_EQ(tally.lostSilently, 0);
    // All six must be in the records, beyond none being lost without a word.
    EXPECT_EQ(tally.stored, tally.tried);
}

} // namespace
