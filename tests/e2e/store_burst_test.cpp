// The stores under load and with awkward text, through a real springboard: a burst of
// Reminders requests from several processes at once is saved whole, while springboard's
// threads stay bounded and its memory level; text with lone surrogates reaches the notes
// and reminders stores unit for unit, each lone surrogate as U+FFFD.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "shared/Names.h"
#include "tests/support/RunningSpringboard.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Under AddressSanitizer freed memory waits in a quarantine (256 MiB at most) before it is
// reused, so a level process still grows by up to that much.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kAddressSanitizerQuarantineKiB = 256 * 1024;
#else
// In KiB, added to the allowed growth at the end: here the limit stays 32 * 1024 = 32768 KiB, with
// the sanitizer it is 32768 + 262144 = 294912 KiB.
constexpr long kAddressSanitizerQuarantineKiB = 0;
#endif

using appsupport::CPDistributedMessagingCenter;
using foundation::NSString;
using foundation::PlistValue;
using vellora::test::procStatusField;
using vellora::test::RunningSpringboard;
using vellora::test::ScratchDevice;
using Clock = std::chrono::steady_clock;

// True tells of the sending alone; whether the text was stored is found out by polling the store.
bool send(const NSString& service, const NSString& text)
{
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(service));
    request.setObjectForKey(vellora::key::text, PlistValue(text));
    return CPDistributedMessagingCenter::centerNamed(vellora::kCenterName)
        ->sendMessageName(vellora::kPostMessageName, request);
}

// A failed read looks like an empty store, which lets the polls below try again instead of
// stopping at it.
std::vector<eventkit::ReminderRecords::StoredReminder> storedReminders()
{
    auto reminders = eventkit::ReminderRecords::allReminders();
    return reminders ? *reminders : std::vector<eventkit::ReminderRecords::StoredReminder> {};
}

// Polls `done` (it asks another process's work) until it answers true or `limit` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit,
    const std::function<void()>& meanwhile = {})
{
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (done())
            return true;
        // Calling an empty std::function throws, and meanwhile is empty by default.
        if (meanwhile)
            meanwhile();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asks once more after the deadline, so work that ended during the last sleep still counts.
    return done();
}

std::string springboardLog()
{
    std::ifstream in(device::DeviceRoot::resolve("/private/var/log/springboard.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StoreBurst, FiveThousandRemindersFromSeveralAppsAreAllSavedWithBoundedThreadsAndMemory)
{
    ScratchDevice device;
    RunningSpringboard springboard;
    // Kept to the end: a springboard that crashed and was started again would have another pid.
    const int pid = springboard.pid();
    ASSERT_GT(pid, 0);
    // One reminder first, so the store and its worker exist before the figures are read.
    ASSERT_TRUE(send(vellora::service::reminders, u"warm-up"));
    ASSERT_TRUE(waitFor([] { return storedReminders().size() == 1; }, std::chrono::seconds(20)));
    const long threadsBefore = procStatusField(pid, "Threads");
    const long memoryBefore = procStatusField(pid, "VmRSS");
    ASSERT_GT(threadsBefore, 0);

    constexpr int kSenders = 5;
    constexpr int kPerSender = 1000;
    std::vector<vellora::ChildProcess> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        // The fork gives the child its own copy of memory, so the captured reference to sender
        // keeps this round's number while the parent's loop goes on.
        auto child = vellora::ChildProcess::fork([&] {
            bool allSent = true;
            // send stands before && so that a failed request does not keep the later ones from
            // being sent.
            for (int i = 0; i < kPerSender; ++i)
                allSent = send(vellora::service::reminders,
                              NSString::fromUTF8(
                                  "app " + std::to_string(sender) + " reminder " + std::to_string(i)))
                    && allSent;
            return allSent ? 0 : 1;
        });
        ASSERT_TRUE(child) << child.error().message;
        senders.push_back(std::move(child).value());
    }

    long mostThreads = threadsBefore;
    auto sample = [&] { mostThreads = std::max(mostThreads, procStatusField(pid, "Threads")); };
    // Senders are waited for in order, and the thread count is sampled between looks, so the wait
    // for the first also measures the work of the others.
    for (auto& child : senders) {
        std::optional<int> ended;
        while (!(ended = child.ended())) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const int status = *ended;
        // The wait status is checked for a normal exit first; a sender killed by a signal has no
        // exit code to read.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a sender could not send all its requests";
    }
    // 5 * 1000 + 1 = 5001, the last being the warm-up reminder.
    constexpr std::size_t kAll = kSenders * kPerSender + 1;
    // At least, not exactly: surplus rows end the wait and fail the count below. Sampling goes on,
    // as springboard may still be saving after the senders have ended.
    EXPECT_TRUE(waitFor([] { return storedReminders().size() >= kAll; }, std::chrono::seconds(90), sample));

    auto reminders = storedReminders();
    ASSERT_EQ(reminders.size(), kAll);
    // 5001 rows with 5001 different titles leave no room for a duplicate; the loop over senders
    // then names any title that is missing.
    std::set<std::string> titles;
    for (const auto& reminder : reminders) {
        titles.insert(reminder.title.UTF8String());
        EXPECT_EQ(reminder.list, NSString(u"Reminders"));
    }
    EXPECT_EQ(titles.size(), kAll) << "a reminder was saved twice";
    for (int sender = 0; sender < kSenders; ++sender)
        for (int i = 0; i < kPerSender; ++i)
            EXPECT_TRUE(titles.count("app " + std::to_string(sender) + " reminder " + std::to_string(i)))
                << sender << " " << i;

    const long memoryAfter = procStatusField(pid, "VmRSS");
    std::cout << "springboard: " << threadsBefore << " threads before, at most " << mostThreads
              << " during the burst; " << memoryBefore << " KiB resident before, " << memoryAfter
              << " KiB after\n";
    // Two threads of slack against 5000 requests: threads piling up with the requests would soon
    // pass that.
    EXPECT_LE(mostThreads, threadsBefore + 2) << "threads were started for requests";
    EXPECT_LT(memoryAfter - memoryBefore, 32 * 1024 + kAddressSanitizerQuarantineKiB) << "KiB of growth";
    EXPECT_EQ(device::springboardStatus().pid, pid) << "springboard did not survive the burst";
    EXPECT_EQ(springboardLog().find("not saved"), std::string::npos) << springboardLog();
}

TEST(StoreBurst, TextWithLoneSurrogatesIsStoredUnitForUnitWithReplacementCharacters)
{
    ScratchDevice device;
    RunningSpringboard springboard;
    // Counting from 0, units 2 and 9 are lone surrogates, a high one before c and a low one after
    // a space; units 6 and 7 are a proper pair. The zero unit needs the braced list, since a
    // literal read as a pointer would end there.
    const std::u16string shared { u'a', u'b', 0xD800, u'c', u'd', u' ', 0xD83D, 0xDE00, u' ', 0xDC00, 0,
        0xFFFF };
    // 12 units like the text sent: just units 2 and 9 differ, while the pair, the zero and 0xFFFF
    // come back unchanged.
    const std::u16string stored { u'a', u'b', 0xFFFD, u'c', u'd', u' ', 0xD83D, 0xDE00, u' ', 0xFFFD, 0,
        0xFFFF };
    ASSERT_TRUE(send(vellora::service::notes, NSString(shared)));
    ASSERT_TRUE(send(vellora::service::reminders, NSString(shared)));

    std::vector<notes::NoteRecords::StoredNote> notes;
    ASSERT_TRUE(waitFor(
        [&] {
            auto read = notes::NoteRecords::allNotes();
            // A failed read leaves the list empty, so the wait goes on; the list lives outside the
            // lambda to be checked afterwards.
            notes = read ? *read : notes;
            return !notes.empty();
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(waitFor([] { return !storedReminders().empty(); }, std::chrono::seconds(20)));

    ASSERT_EQ(notes.size(), 1u);
    // This text serves as title, summary and content alike, so all three are compared whole.
    EXPECT_EQ(notes[0].title.units(), stored);
    EXPECT_EQ(notes[0].summary.units(), stored);
    EXPECT_EQ(notes[0].content.units(), stored);
    auto reminders = storedReminders();
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].title.units(), stored);
}

} // namespace
