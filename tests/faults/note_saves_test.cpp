// Notes saved while the machine fails springboard: a full notes folder, and writes or
// syncs of the notes database that fail (libfiu in springboard). Every note shared is
// either in the store, or the person is told "note not written: ..." and springboard's
// log says why; none is lost without a word.

#include "platform/device/DeviceRoot.h"
#include "tests/support/MachineFaults.h"
#include "tests/support/RunningSpringboard.h"
#include "tests/support/ScratchDevice.h"
#include "tests/support/ShareTally.h"
#include "tests/support/WrappedSpringboard.h"

#include <gtest/gtest.h>
#include <set>
#include <sqlite3.h>

namespace {

namespace fs = std::filesystem;
using vellora::test::ScratchDevice;
using vellora::test::ShareTally;

// The titles in the notes store, read as a bystander (read-only, no lock taken).
std::set<std::string> storedTitles()
{
    std::set<std::string> titles;
    auto database = device::DeviceRoot::resolve(device::paths::notesDatabase);
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT ZTITLE FROM ZNOTE", -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            titles.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return titles;
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Shares `count` notes and tallies them; every one not stored must be told and logged.
ShareTally shareNotes(const std::string& fault, int count)
{
    ShareTally tally { fault };
    int toldNotStoredButStored = 0;
    std::vector<std::pair<std::string, vellora::test::ShareResult>> shares;
    for (int i = 0; i < count; ++i) {
        std::string title = "note " + std::to_string(i) + " under " + fault;
        shares.emplace_back(title, vellora::test::shareThroughVellora("Notes", title));
    }
    auto titles = storedTitles();
    for (const auto& [title, told] : shares) {
        SCOPED_TRACE(title + ": " + told.outcome);
        bool stored = titles.count(title) > 0;
        tally.count(stored, told);
        if (told.status == 0)
            EXPECT_EQ(told.outcome, "note written");
        else
            EXPECT_TRUE(told.outcome.starts_with("note not written: ")) << told.outcome;
        // A sync that failed after the commit reached the file leaves the store unsure of
        // it when even reading it back fails: told not written, found stored after all.
        if (stored && told.status != 0)
            ++toldNotStoredButStored;
    }
    tally.print();
    std::cout << "figure: " << fault << ": " << toldNotStoredButStored << " told not written yet stored\n";
    EXPECT_EQ(tally.lostSilently, 0);
    EXPECT_EQ(tally.toldWrongly, 0);
    // springboard's log tells each note the person was told was not written.
    EXPECT_EQ(countOf(vellora::test::springboardLog(), "a note ("),
        std::size_t(tally.reportedNotStored + toldNotStoredButStored))
        << vellora::test::springboardLog();
    return tally;
}

TEST(NoteSaves, OnAFullNotesFolderEveryNoteIsStoredOrToldAndLogged)
{
    ScratchDevice device;
    fs::path notesFolder = device::DeviceRoot::resolve(device::paths::notesDatabase).parent_path();
    vellora::test::SmallTmpfs disk(notesFolder.parent_path(), 256 * 1024, notesFolder.filename().string());
    if (disk.path().empty())
        GTEST_SKIP() << disk.error();
    vellora::test::RunningSpringboard springboard;
    // The store is made while there is room, then the folder fills up.
    ASSERT_EQ(vellora::test::shareThroughVellora("Notes", "before the disk filled").outcome, "note written");
    disk.fill();
    ShareTally tally = shareNotes("a full notes folder", 20);
    EXPECT_GT(tally.reportedNotStored, 0) << "the full folder took every note";
}

TEST(NoteSaves, WhenTheNotesDatabaseWritesOrSyncsFailEveryNoteIsStoredOrToldAndLogged)
{
    if (auto why = vellora::test::whyNoFiuRun())
        GTEST_SKIP() << *why;
    struct Case {
        const char* fault;
        std::vector<std::string> enables;
        int shares;
        bool someStored;
    };
    const Case cases[] = {
        // A commit writes several pages: one write in twenty failing fails many commits.
        { "5% of writes and 20% of syncs failing",
            { "enable_random name=posix/io/rw/pwrite,probability=0.05",
                "enable_random name=posix/io/sync/*,probability=0.2" },
            20, true },
        { "every write failing", { "enable name=posix/io/rw/pwrite" }, 6, false },
        { "every sync failing", { "enable name=posix/io/sync/*" }, 6, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchDevice device;
        vellora::test::WrappedSpringboard springboard(vellora::test::underFiuRun(c.enables, {}));
        ASSERT_EQ(springboard.error(), "");
        ShareTally tally = shareNotes(c.fault, c.shares);
        // Which notes a random fault takes is chance; a fault on every call takes them all.
        if (c.someStored)
            EXPECT_GT(tally.stored, 0) << "a try after a failed one does not get through";
        else
            EXPECT_EQ(tally.stored, 0) << "the fault was not injected";
    }
}

} // namespace
