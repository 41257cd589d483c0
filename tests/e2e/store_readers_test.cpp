// The readers of the notes and reminders stores (`vellora notes`, `vellora reminders` and
// the store readers behind them) beside springboard, which writes the stores: a reader
// creates nothing, reads the last committed state while a writer holds the store, and
// never makes a save fail.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/coredata/internal/SQLiteDatabase.h"
#include "platform/device/DeviceRoot.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "shared/Names.h"
#include "tests/support/RoadDevice.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using device::ErrorOr;
using foundation::NSString;
using nlohmann::json;
using vellora::test::RoadDevice;

// A store as its reader and the person see it.
struct Store {
    const char* verb; // `vellora VERB`
    std::string_view database;
    const char* service; // whose share writes to it
    const char* uncommittedRow; // a row a writer adds
    std::function<ErrorOr<std::size_t>()> count; // rows, through the store's reader
};

// Built once, on the first call, and never changed, so the references the tests hold stay valid.
const std::vector<Store>& stores()
{
    static const std::vector<Store> all = {
        { "notes", device::paths::notesDatabase, "Notes", "INSERT INTO ZNOTE (ZTITLE) VALUES ('held')",
            []() -> ErrorOr<std::size_t> {
                // An error is passed on, not counted as no rows, so that the test with the reader
                // thread can tell a failed read from an empty store.
                auto notes = notes::NoteRecords::allNotes();
                if (!notes)
                    return notes.error();
                return notes->size();
            } },
        { "reminders", device::paths::remindersDatabase, "Reminders",
            "INSERT INTO Reminder (title, creation_date) VALUES ('held', 0)",
            []() -> ErrorOr<std::size_t> {
                auto reminders = eventkit::ReminderRecords::allReminders();
                if (!reminders)
                    return reminders.error();
                return reminders->size();
            } },
    };
    return all;
}

// Records a failed read as a test failure and goes on with 0, so the caller's comparison runs too.
std::size_t countNow(const Store& store)
{
    auto counted = store.count();
    EXPECT_TRUE(counted) << (counted ? "" : counted.error().message);
    return counted ? *counted : 0;
}

// Goes straight to the messaging center without the tool, so the caller starts the device first;
// the answer covers the sending, not the row.
bool sendShare(const char* service, const std::string& text)
{
    foundation::PlistValue request;
    request.setObjectForKey(vellora::key::service, NSString::fromUTF8(service));
    request.setObjectForKey(vellora::key::text, NSString::fromUTF8(text));
    return appsupport::CPDistributedMessagingCenter(vellora::kCenterName)
        .sendMessageName(vellora::kPostMessageName, request);
}

} // namespace

TEST(StoreReaders, AReaderOfAStoreNotYetWrittenFindsItEmptyAndMakesNothing)
{
    RoadDevice device;
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.verb);
        EXPECT_EQ(device.ask({ store.verb }), json::array());
        EXPECT_EQ(countNow(store), 0u);
        // Comes after both readers, the tool's and the one in this process, so a file made by
        // either would be found.
        EXPECT_FALSE(std::filesystem::exists(device::DeviceRoot::resolve(store.database)));
    }
}

TEST(StoreReaders, AReaderWhileAWriterHoldsTheStoreReadsTheLastCommittedState)
{
    RoadDevice device;
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.verb);
        auto share = device.vellora({ "share", store.service, "--text", "Committed" });
        ASSERT_EQ(share.status, 0) << share.err;
        // The one committed row must be there before the writer starts, as the counts of 1 and 2
        // below build on it.
        ASSERT_EQ(
            device.askUntil({ store.verb }, [](const json& rows) { return rows.size() == 1; }).size(), 1u);

        // Another writer holds the store, its row not yet committed.
        auto writer = coredata::SQLiteDatabase::open(device::DeviceRoot::resolve(store.database));
        ASSERT_TRUE(writer) << writer.error().message;
        // Readers are asked from inside the transaction, while the inserted row is still
        // uncommitted. The commit comes when the lambda returns success, which is why the count is
        // 1 in here and 2 after.
        auto held = (*writer)->inTransaction([&]() -> ErrorOr<void> {
            if (auto added = (*writer)->execute(store.uncommittedRow); !added)
                return added;
            // Asked once from this process, then from another one: neither may see the held row.
            EXPECT_EQ(countNow(store), 1u);
            auto shown = device.vellora({ "--json", store.verb });
            EXPECT_EQ(shown.status, 0) << shown.err;
            EXPECT_EQ(json::parse(shown.out, nullptr, false).size(), 1u) << shown.out;
            return {};
        });
        ASSERT_TRUE(held) << held.error().message;
        EXPECT_EQ(countNow(store), 2u);
    }
}

TEST(StoreReaders, SavesMadeWhileReadersReadAllLast)
{
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "device", "start" }).status, 0);
    constexpr std::size_t kShares = 30;
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.verb);
        // A reader reads without pause meanwhile; what it counts never goes back.
        std::atomic<bool> done = false;
        std::atomic<std::size_t> reads = 0, failures = 0, wentBack = 0;
        std::thread reader([&] {
            for (std::size_t last = 0; !done;) {
                auto counted = store.count();
                failures += counted ? 0 : 1;
                // A count below the last good one is a step back: 7 then 5 adds 1, 7 then 7 adds
                // nothing.
                wentBack += counted && *counted < last ? 1 : 0;
                // A failed read keeps the old figure, so the next good one is still compared with
                // it.
                last = counted ? *counted : last;
                ++reads;
            }
        });
        // Expectations do not return from the test; a fatal assertion here would leave the thread
        // unjoined, and destroying a joinable std::thread ends the program.
        for (std::size_t i = 0; i < kShares; ++i)
            EXPECT_TRUE(sendShare(store.service, "Saved beside a reader " + std::to_string(i)));
        json rows = device.askUntil({ store.verb }, [&](const json& rows) { return rows.size() >= kShares; });
        // Set before the join, which would otherwise wait for a loop that never ends.
        done = true;
        reader.join();
        EXPECT_EQ(rows.size(), kShares);
        // Without a single read, the zeros below would prove nothing.
        EXPECT_GT(reads.load(), 0u);
        EXPECT_EQ(failures.load(), 0u);
        EXPECT_EQ(wentBack.load(), 0u);
    }
}
