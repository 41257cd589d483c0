// springboard finishes what it accepted: stopped by SIGTERM or `vellora device stop` in the
// middle of a burst of Reminders requests, it handles every request a sender was told went
// through, and its log counts each as written or not (the counts add up to the store);
// under a process limit, where EventKit's worker cannot start, reminders are still saved.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "shared/Names.h"
#include "tests/support/Patience.h"
#include "tests/support/RunningSpringboard.h"
#include "tests/support/ScratchDevice.h"
#include "tests/support/WrappedSpringboard.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/MessageLog.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using appsupport::CPDistributedMessagingCenter;
using foundation::NSString;
using foundation::PlistValue;
using vellora::test::ScratchDevice;
using vellora::test::waitFor;

bool sendReminder(const std::string& text)
{
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(vellora::service::reminders));
    request.setObjectForKey(vellora::key::text, PlistValue(NSString::fromUTF8(text)));
    return CPDistributedMessagingCenter::centerNamed(vellora::kCenterName)
        ->sendMessageName(vellora::kPostMessageName, request);
}

std::size_t storedReminders()
{
    auto reminders = eventkit::ReminderRecords::allReminders();
    return reminders ? reminders->size() : 0;
}

// springboard's last words: "N share requests handled; ... reminders: W written, F not
// written, P still waiting and not written".
struct LastWords {
    bool found = false;
    std::size_t handled = 0, written = 0, notWritten = 0, waiting = 0;
};

LastWords lastWords()
{
    static const std::regex pattern(
        R"((\d+) share requests handled;.*reminders: (\d+) written, (\d+) not written, (\d+) still waiting)");
    std::smatch match;
    std::string log = vellora::test::springboardLog();
    LastWords words;
    if (std::regex_search(log, match, pattern)) {
        words.found = true;
        words.handled = std::stoul(match[1]);
        words.written = std::stoul(match[2]);
        words.notWritten = std::stoul(match[3]);
        words.waiting = std::stoul(match[4]);
    }
    return words;
}

TEST(OrderlyStop, StoppedInABurstEveryAcceptedReminderIsWrittenOrCountedAsNot)
{
    struct Case {
        const char* how;
        std::function<void(int pid)> stop;
    };
    const Case cases[] = {
        { "SIGTERM", [](int pid) { ::kill(pid, SIGTERM); } },
        { "device stop",
            [](int) {
                auto run = vellora::test::runTool(
                    "vellora", { "--root", device::DeviceRoot::current().string(), "device", "stop" });
                EXPECT_EQ(run.status, 0) << run.err;
            } },
    };
    constexpr int kBurst = 40;
    constexpr int kStopAfter = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ScratchDevice device;
        vellora::test::RunningSpringboard springboard;
        const int pid = springboard.pid();
        ASSERT_GT(pid, 0);
        // The sender tells when the center has taken kStopAfter of its requests (the stop
        // comes then, in the middle of the burst), and answers how many it took in all.
        int told[2];
        ASSERT_EQ(::pipe(told), 0);
        auto sender = vellora::ChildProcess::fork([&] {
            ::close(told[0]);
            int accepted = 0;
            for (int i = 0; i < kBurst; ++i) {
                accepted += sendReminder("burst reminder " + std::to_string(i)) ? 1 : 0;
                if (accepted == kStopAfter) [[maybe_unused]]
                    auto written = ::write(told[1], "!", 1);
            }
            return accepted;
        });
        ::close(told[1]);
        ASSERT_TRUE(sender) << sender.error().message;
        char byte;
        ASSERT_EQ(::read(told[0], &byte, 1), 1) << "the center took fewer than " << kStopAfter;
        ::close(told[0]);
        c.stop(pid);
        int status = sender->wait();
        ASSERT_TRUE(WIFEXITED(status));
        const std::size_t accepted = std::size_t(WEXITSTATUS(status));
        ASSERT_TRUE(waitFor([] { return !device::springboardStatus().running; }));
        ASSERT_TRUE(waitFor([] { return lastWords().found; })) << vellora::test::springboardLog();

        LastWords words = lastWords();
        const std::size_t stored = storedReminders();
        std::cout << "figure: " << c.how << " in a burst of " << kBurst << ": " << accepted << " accepted, "
                  << words.handled << " handled, " << stored << " stored, "
                  << words.notWritten + words.waiting << " counted not written, "
                  << accepted - std::min(accepted, words.handled) << " lost silently\n";
        EXPECT_EQ(words.handled, accepted) << "an accepted request was never handled";
        EXPECT_EQ(words.written, stored);
        EXPECT_EQ(words.written + words.notWritten + words.waiting, accepted);
    }
}

// A pids cgroup of its own for one process: its threads count against `pids.max`.
class ProcessLimit {
public:
    explicit ProcessLimit(int pid)
        : m_folder("/sys/fs/cgroup/pids/vellora-test-" + std::to_string(::getpid()))
    {
        std::error_code error;
        if (!fs::is_directory("/sys/fs/cgroup/pids", error) || !fs::create_directory(m_folder, error)) {
            m_error = "no pids cgroup can be made here (" + error.message() + ")";
            return;
        }
        std::ofstream(m_folder / "cgroup.procs") << pid << "\n";
        std::string current;
        std::getline(std::ifstream(m_folder / "pids.current"), current);
        // No thread more than it has now.
        if (!(std::ofstream(m_folder / "pids.max") << current << "\n") || current.empty() || current == "0")
            m_error = "the pids cgroup takes no limit";
    }
    ~ProcessLimit()
    {
        std::error_code error;
        waitFor([&] { return fs::remove(m_folder, error) || !fs::exists(m_folder, error); });
    }
    const std::string& error() const { return m_error; }

private:
    fs::path m_folder;
    std::string m_error;
};

TEST(OrderlyStop, UnderAProcessLimitRemindersAreStillSaved)
{
    // RLIMIT_NPROC does not bind root; a pids cgroup does.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to put springboard in a pids cgroup";
    ScratchDevice device;
    vellora::test::RunningSpringboard springboard;
    const int pid = springboard.pid();
    ASSERT_GT(pid, 0);
    ProcessLimit limit(pid);
    if (!limit.error().empty())
        GTEST_SKIP() << limit.error();

    constexpr std::size_t kReminders = 10;
    for (std::size_t i = 0; i < kReminders; ++i)
        ASSERT_TRUE(sendReminder("limited reminder " + std::to_string(i)));
    EXPECT_TRUE(waitFor([] { return storedReminders() >= kReminders; })) << vellora::test::springboardLog();
    auto run = vellora::test::runTool(
        "vellora", { "--root", device::DeviceRoot::current().string(), "device", "stop" });
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(waitFor([] { return lastWords().found; })) << vellora::test::springboardLog();

    EXPECT_EQ(storedReminders(), kReminders);
    LastWords words = lastWords();
    EXPECT_EQ(words.written, kReminders);
    EXPECT_EQ(words.notWritten + words.waiting, 0u);
    EXPECT_NE(vellora::test::springboardLog().find("cannot start the worker thread"), std::string::npos)
        << "the limit did not reach the worker: " << vellora::test::springboardLog();
    std::cout << "figure: a process limit: " << kReminders << " reminders sent, " << storedReminders()
              << " stored, 0 lost\n";
}

} // namespace
