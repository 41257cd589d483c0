// The two writers of the composer service: a Notes request becomes a note in the notes
// database, a Reminders request a reminder in the default list; neither shows a window.

#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"
#include "shared/Names.h"
#include "tests/composer/ComposerHarness.h"

#include <fstream>
#include <set>
#include <sqlite3.h>
#include <thread>

namespace composer_test {
namespace {

using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;

// Each test sends requests to the service and then reads the databases back through the record
// classes, so it checks what was stored and not what the service reported. Both stores are deleted
// before every test, which is why the tests can assert exact counts.
class StoreWritersTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first because clearStores resolves its paths against the device
        // root current at that moment.
        ServiceTest::SetUp();
        clearStores();
    }

    static void clearStores()
    {
        // The error_code overload of remove does not throw, and a file that is not there is no
        // error, so a store that was never created needs no special case.
        std::error_code ignored;
        for (auto path : { device::paths::notesDatabase, device::paths::remindersDatabase }) {
            auto file = device::DeviceRoot::resolve(path);
            // The empty suffix is the database itself, the others are SQLite's write-ahead log and
            // its shared-memory index. All three must go together, since committed rows can still
            // be in the log.
            for (const char* suffix : { "", "-wal", "-shm" })
                std::filesystem::remove(file.string() + suffix, ignored);
        }
    }

    // An argument left as nullopt leaves its key out of the request, while an empty string or
    // empty array is sent as a present key. The tests depend on that difference: text "Line" with
    // no urls key is stored as "Line", with an empty urls array as "Line<br><br>".
    static PlistValue request(const NSString& service, std::optional<NSString> text,
        std::optional<PlistValue::Array> urls = std::nullopt,
        std::optional<PlistValue::Array> imageUrls = std::nullopt)
    {
        PlistValue::Dictionary dictionary { { u"service", service } };
        if (text)
            dictionary[u"text"] = *text;
        if (urls)
            dictionary[u"urls"] = *urls;
        if (imageUrls)
            dictionary[u"imageUrls"] = *imageUrls;
        return dictionary;
    }

    static std::vector<notes::NoteRecords::StoredNote> storedNotes()
    {
        auto notes = notes::NoteRecords::allNotes();
        // An ASSERT cannot be used in a function that returns a value, so a failed read is
        // recorded here and an empty list returned. A test that expects no notes therefore still
        // fails when the database could not be read.
        EXPECT_TRUE(notes.ok()) << (notes.ok() ? "" : notes.error().message);
        return notes.ok() ? *notes : std::vector<notes::NoteRecords::StoredNote> {};
    }

    static std::vector<eventkit::ReminderRecords::StoredReminder> storedReminders()
    {
        // Reminders are saved in the background, so the pending saves must finish before the read.
        // Without the wait a count could come out too low, and a check that nothing was written
        // could pass too early.
        EXPECT_TRUE(eventkit::ReminderRecords::waitForPendingCompletions(30));
        auto reminders = eventkit::ReminderRecords::allReminders();
        EXPECT_TRUE(reminders.ok()) << (reminders.ok() ? "" : reminders.error().message);
        return reminders.ok() ? *reminders : std::vector<eventkit::ReminderRecords::StoredReminder> {};
    }

    // A window above the normal level: what the service would show.
    static bool anyWindowVisible()
    {
        for (const auto& window : uikit::UIWindow::allWindows())
            if (!window->isHidden() && window->windowLevel() > uikit::UIWindowLevelNormal)
                return true;
        return false;
    }
};

TEST_F(StoreWritersTest, NoteTitleSummaryAndContentFollowTheLines)
{
    struct Case {
        const char* name;
        PlistValue request;
        const char16_t* title;
        const char16_t* content;
    };
    // The expected content follows a few rules. Empty leading lines are dropped, and the first
    // line left is the title. CR and LF each count as a break, so "a\r\nb" gives two <br>. A list
    // of addresses opens with <br><br>, and each address adds one more <br> before its anchor, so
    // one link stands three breaks after the text and an empty list leaves two. Escaping applies
    // to the content alone.
    const Case cases[] = {
        { "one line", request(u"Notes", NSString(u"Hello")), u"Hello", u"Hello" },
        { "two lines", request(u"Notes", NSString(u"First\nSecond")), u"First", u"First<br>Second" },
        { "empty leading lines leave no trace", request(u"Notes", NSString(u"\n\nFirst\nSecond")), u"First",
            u"First<br>Second" },
        { "an empty line between two", request(u"Notes", NSString(u"a\n\nb")), u"a", u"a<br><br>b" },
        { "CR LF gives an empty line", request(u"Notes", NSString(u"a\r\nb")), u"a", u"a<br><br>b" },
        { "white space counts as a title", request(u"Notes", NSString(u"  \nb")), u"  ", u"  <br>b" },
        { "only line breaks", request(u"Notes", NSString(u"\n\n")), u"", u"" },
        { "one link", request(u"Notes", NSString(u"Line"), PlistValue::Array { u"https://a.example/" }),
            u"Line", u"Line<br><br><br><a href=\"https://a.example/\">https://a.example/</a>" },
        { "an empty list of links still opens its group",
            request(u"Notes", NSString(u"Line"), PlistValue::Array {}), u"Line", u"Line<br><br>" },
        { "image addresses come after the links",
            request(u"Notes", NSString(u"Line"), PlistValue::Array { u"https://a.example/" },
                PlistValue::Array { u"https://a.example/i.png" }),
            u"Line",
            u"Line<br><br><br><a href=\"https://a.example/\">https://a.example/</a><br><br>"
            u"<br><a href=\"https://a.example/i.png\">https://a.example/i.png</a>" },
        { "markup in text and addresses is escaped; the title stays plain",
            request(u"Notes", NSString(u"a < b & \"c\" > d"),
                PlistValue::Array { u"https://a.example/?x=\"><b>" }),
            u"a < b & \"c\" > d",
            u"a &lt; b &amp; &quot;c&quot; &gt; d<br><br><br><a "
            u"href=\"https://a.example/?x=&quot;&gt;&lt;b&gt;\">"
            u"https://a.example/?x=&quot;&gt;&lt;b&gt;</a>" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stores are emptied for each case, so that exactly one note is expected and notes[0]
        // is the one just sent.
        clearStores();
        send(c.request);
        auto notes = storedNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].title, NSString(c.title));
        EXPECT_EQ(notes[0].summary, NSString(c.title));
        EXPECT_EQ(notes[0].content.UTF8String(), NSString(c.content).UTF8String());
    }
}

TEST_F(StoreWritersTest, NoteGoesToTheDefaultStoreWithFreshIdsDatesAndChangeLog)
{
    send(request(u"Notes", NSString(u"One")));
    send(request(u"Notes", NSString(u"Two")));
    auto notes = storedNotes();
    ASSERT_EQ(notes.size(), 2u);
    // The notes come back in the order they were sent, with consecutive ids.
    EXPECT_EQ(notes[0].integerId + 1, notes[1].integerId);
    EXPECT_FALSE(notes[0].store.isEmpty());
    EXPECT_EQ(notes[0].store, notes[1].store);
    EXPECT_GT(notes[0].creationDate, 0);
    EXPECT_LE(notes[0].creationDate, notes[0].modificationDate);
    auto log = notes::NoteRecords::changeLog();
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log->size(), 4u); // a note and its body, twice
}

TEST_F(StoreWritersTest, NoTextOrEmptyTextWritesNothing)
{
    // The links here do not make up for the missing text: the text alone decides whether a note is
    // written.
    send(request(u"Notes", std::nullopt, PlistValue::Array { u"https://a.example/" }));
    send(request(u"Notes", NSString(u"")));
    send(request(u"Reminders", std::nullopt));
    send(request(u"Reminders", NSString(u"")));
    EXPECT_TRUE(storedNotes().empty());
    EXPECT_TRUE(storedReminders().empty());
}

TEST_F(StoreWritersTest, ReminderTitleIsTheWholeTextInTheDefaultList)
{
    // Unlike a note's title, a reminder's keeps its line break and the spaces at both ends, and
    // the address sent along does not show up in it.
    send(request(
        u"Reminders", NSString(u" Buy milk\nand bread "), PlistValue::Array { u"https://a.example/" }));
    auto reminders = storedReminders();
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].title, NSString(u" Buy milk\nand bread "));
    EXPECT_EQ(reminders[0].list, NSString(u"Reminders"));
}

TEST_F(StoreWritersTest, TwoRemindersInQuickSuccessionGiveTwoReminders)
{
    send(request(u"Reminders", NSString(u"first")));
    send(request(u"Reminders", NSString(u"second")));
    auto reminders = storedReminders();
    ASSERT_EQ(reminders.size(), 2u);
    // The titles are compared as a set, so this test does not depend on the order of saving. The
    // size check before it rules out a duplicate that the set would hide.
    std::set<std::string> titles { reminders[0].title.UTF8String(), reminders[1].title.UTF8String() };
    EXPECT_EQ(titles, (std::set<std::string> { "first", "second" }));
}

// What the stores give back for text as it was shared: every code unit as it was, a lone
// surrogate (which a store of text cannot hold) as U+FFFD and nothing else changed.
TEST_F(StoreWritersTest, StoredTextReadsBackUnitForUnitWithLoneSurrogatesAsReplacementCharacters)
{
    struct Case {
        const char* name;
        std::u16string shared;
        std::u16string stored;
    };
    // The string with NULs is built from a list of units, because one made from a plain literal
    // would end at the first NUL. None of these texts has a line break or a character that is
    // escaped in the content, so title, summary and content must all equal the same string.
    const std::u16string kept[] = { u"\U0001F600 and \U00010348", std::u16string { u'a', 0, u'b', 0 },
        u"\uFEFFbom\uFFFE\uFFFF", u"\u00e9\u4e2d\uE000\u0001\u007f" };
    // Each lone surrogate is replaced by exactly one unit, so the length stays the same. In D800
    // D800 DC00 the first unit has no low surrogate after it and becomes FFFD, while the second
    // pairs with DC00 and is kept.
    std::vector<Case> cases = {
        { "a lone high surrogate between letters", { u'a', u'b', 0xD800, u'c', u'd' },
            { u'a', u'b', 0xFFFD, u'c', u'd' } },
        { "a lone low surrogate first", { 0xDC00, u'x' }, { 0xFFFD, u'x' } },
        { "a high surrogate last", { u'x', 0xDBFF }, { u'x', 0xFFFD } },
        { "a pair in reverse order", { 0xDC00, 0xD800, u'y' }, { 0xFFFD, 0xFFFD, u'y' } },
        { "two high surrogates before a low one", { 0xD800, 0xD800, 0xDC00 }, { 0xFFFD, 0xD800, 0xDC00 } },
    };
    for (const auto& text : kept)
        cases.push_back({ "kept as it is", text, text });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearStores();
        send(request(u"Notes", NSString(c.shared)));
        send(request(u"Reminders", NSString(c.shared)));
        auto notes = storedNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].title.units(), c.stored);
        EXPECT_EQ(notes[0].summary.units(), c.stored);
        EXPECT_EQ(notes[0].content.units(), c.stored);
        auto reminders = storedReminders();
        ASSERT_EQ(reminders.size(), 1u);
        EXPECT_EQ(reminders[0].title.units(), c.stored);
    }
}

// The threads of this process, from /proc/self/status.
int threadCount()
{
    std::ifstream status("/proc/self/status");
    // The line reads "Threads:", a tab and the number. The prefix is 8 characters long, and stoi
    // skips the tab.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    return -1;
}

TEST_F(StoreWritersTest, ManyRemindersAtOnceAreAllSavedInTheirOrderByOneWorker)
{
    // One reminder is saved before the threads are counted, so that a worker started by the first
    // save is already part of the baseline.
    send(request(u"Reminders", NSString(u"first")));
    ASSERT_TRUE(eventkit::ReminderRecords::waitForPendingCompletions(10));
    const int threadsBefore = threadCount();
    int mostThreads = threadsBefore;
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        send(request(u"Reminders", NSString::fromUTF8("reminder " + std::to_string(i))));
        // The count is sampled after every send, while saves may still be under way, and the
        // highest value is kept. It starts at the baseline, so the equality at the end means that
        // no sample rose above it.
        mostThreads = std::max(mostThreads, threadCount());
    }
    auto reminders = storedReminders();
    ASSERT_EQ(reminders.size(), std::size_t(kCount + 1));
    // Index 0 holds "first", so reminder i is found at i + 1.
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(reminders[std::size_t(i) + 1].title.UTF8String(), "reminder " + std::to_string(i));
    EXPECT_EQ(mostThreads, threadsBefore) << "a thread was started for a request";
}

TEST_F(StoreWritersTest, AReminderSavedWhileAnotherWriterHoldsTheStorePastItsWaitIsSavedWhenItLetsGo)
{
    send(request(u"Reminders", NSString(u"before")));
    // Reading back here also makes sure that the first save is finished and the database file
    // exists: the open below does not ask SQLite to create it.
    ASSERT_EQ(storedReminders().size(), 1u);

    // Another writer takes the database for longer than a connection waits for a lock.
    sqlite3* other = nullptr;
    auto file = device::DeviceRoot::resolve(device::paths::remindersDatabase);
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first
    // write, and the service could save in the meantime.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    send(request(u"Reminders", NSString(u"while held")));
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    // This check does not end the test on failure, so the connection is still closed and does not
    // keep its lock during the read below.
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    auto reminders = storedReminders();
    ASSERT_EQ(reminders.size(), 2u);
    EXPECT_EQ(reminders[1].title, NSString(u"while held"));
    EXPECT_EQ(reminders[1].list, NSString(u"Reminders"));
}

TEST_F(StoreWritersTest, AccessRefusedWritesNoReminder)
{
    setFact("remindersAccess", "denied");
    send(request(u"Reminders", NSString(u"never")));
    EXPECT_TRUE(storedReminders().empty());
    // The checks above do not return early, so access is granted again even when one of them
    // fails.
    setFact("remindersAccess", "granted");
}

TEST_F(StoreWritersTest, WritersShowNoWindowAtAnyStage)
{
    send(request(u"Notes", NSString(u"note")));
    send(request(u"Reminders", NSString(u"reminder")));
    // The first look comes before the wait, when the reminder's save may still be pending. The
    // second comes after the save and a further second of the main loop, to catch a window shown
    // late. The timer count then shows that nothing is left scheduled.
    EXPECT_FALSE(anyWindowVisible());
    EXPECT_TRUE(eventkit::ReminderRecords::waitForPendingCompletions(30));
    RunLoop::main().advance(std::chrono::seconds(1));
    EXPECT_FALSE(anyWindowVisible());
    EXPECT_EQ(RunLoop::main().pendingTimerCount(), 0u);
}

TEST_F(StoreWritersTest, RequestsWhileAComposerIsOpenWriteNothing)
{
    auto mail = objc::alloc<uikit::UIViewController>(uikit::UIViewController::staticClass());
    // A plain view controller stands as the mail composer, since only an open composer matters
    // here. The state is filled in before presentComposer is called, as in the start-up test.
    state().mailComposer = mail;
    state().rootController = composer().createRootController();
    composer().presentComposer(mail);

    send(request(u"Notes", NSString(u"dropped")));
    send(request(u"Reminders", NSString(u"dropped")));
    // A request dropped this way also closes the composer, whose window goes half a second later.
    // One second of the loop is enough for that removal, so the composer must no longer be open at
    // the end.
    RunLoop::main().advance(std::chrono::seconds(1));

    EXPECT_TRUE(storedNotes().empty());
    EXPECT_TRUE(storedReminders().empty());
    EXPECT_FALSE(composer().composerOpen());
}

} // namespace
} // namespace composer_test
