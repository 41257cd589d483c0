#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/UnixSocketAddress.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace foundation;
using vellora::ChildProcess;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr const char* kRoleVariable = "VELLORA_NOTIFY_TEST_ROLE";

// The observer pointer is the address of an int counter, so the variable must still exist whenever
// a callback can run. A Darwin notification carries nothing but its name, hence the null object
// and user info.
void countCall(CFNotificationCenterRef center, void* observer, const NSString& name, const void* object,
    const PlistValue* userInfo)
{
    EXPECT_EQ(center, CFNotificationCenterGetDarwinNotifyCenter());
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(userInfo, nullptr);
    ++*static_cast<int*>(observer);
}

// The second process of the cross-process tests: this same executable, started with a role.
//   post NAME     posts NAME once and exits
//   observe NAME  observes NAME, says "ready" on stdout, exits 0 after the first callback
//                 (1 after 5 s without one)
[[maybe_unused]] const bool s_childRole = [] {
    const char* role = std::getenv(kRoleVariable);
    // Without a role this is an ordinary test run, and start-up goes on to the tests.
    if (!role)
        return false;
    std::string command = role;
    NSString name = NSString::fromUTF8(std::getenv("VELLORA_NOTIFY_TEST_NAME"));
    auto center = CFNotificationCenterGetDarwinNotifyCenter();
    if (command == "post") {
        CFNotificationCenterPostNotification(center, name, nullptr, nullptr, true);
        // Leaves at once, without running static destructors or reaching the test runner's main.
        std::_Exit(0);
    }
    int calls = 0;
    CFNotificationCenterAddObserver(
        center, &calls, &countCall, name, nullptr, CFNotificationSuspensionBehaviorCoalesce);
    // Sent only after the observer is added, so a parent that has read this line can post without
    // losing the notification. A direct write is needed because _Exit need not flush buffered
    // output.
    [[maybe_unused]] auto written = ::write(1, "ready\n", 6);
    bool got = RunLoop::main().runUntil([&] { return calls > 0; }, RunLoop::Seconds(30));
    std::_Exit(got ? 0 : 1);
}();

// This test executable in one of the roles above, its stdout piped to us.
device::ErrorOr<ChildProcess> startChild(const std::string& role, const std::string& name)
{
    ChildProcess::Options options;
    options.pipeOutput = true;
    options.environment = { std::string(kRoleVariable) + "=" + role, "VELLORA_NOTIFY_TEST_NAME=" + name,
        "VELLORA_DEVICE=" + device::DeviceRoot::current().string() };
    return ChildProcess::spawn("/proc/self/exe", { "/proc/self/exe" }, options);
}

// Reads the child's stdout up to a line, waiting at most 5 s.
std::string readLine(const ChildProcess& child)
{
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd ready { child.output(), POLLIN, 0 };
        // Reads one byte at a time so that nothing after the newline is consumed. A timeout, an
        // error or the end of the output stops the loop, and the caller gets whatever part of the
        // line arrived.
        if (::poll(&ready, 1, 30000) <= 0 || ::read(child.output(), &c, 1) != 1)
            break;
        line += c;
    }
    return line;
}

// The child's exit status, waiting at most 30 s before killing it.
int waitForExit(ChildProcess& child)
{
    // A pidfd becomes readable when its process exits, which allows a wait with a timeout; waitpid
    // has none.
    int pidfd = int(::syscall(SYS_pidfd_open, child.pid(), 0));
    pollfd exited { pidfd, POLLIN, 0 };
    // If no pidfd could be opened, the child is killed straight away. Without the kill, the wait
    // below could block forever on a child that hangs.
    if (pidfd < 0 || ::poll(&exited, 1, 30000) != 1)
        child.kill(SIGKILL);
    if (pidfd >= 0)
        ::close(pidfd);
    int status = child.wait();
    // A child ended by a signal, such as the SIGKILL above, gives -1, which cannot pass for an
    // exit status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NotifyCenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Deeper than a socket address holds, as a root inside a build folder can be.
        device::DeviceRoot::setCurrent(m_root / std::string(100, 'd'));
    }

    // A name no other test observes: observers are never removed.
    static NSString uniqueName(const char* stem)
    {
        // The first call with the stem "cross" gives "com.vellora.test.cross.1" if no other came
        // before. The number matters because an observer keeps a pointer to a local counter of its
        // test; a reused name would let a later post write through it after that test has ended.
        static int counter = 0;
        return NSString::fromUTF8(std::string("com.vellora.test.") + stem + "." + std::to_string(++counter));
    }

    // GoogleTest builds a new fixture object for each test, so each test starts with a folder of
    // its own.
    vellora::TemporaryFolder m_root { "vellora-notify" };
};

} // namespace

TEST_F(NotifyCenterTest, APostOfAnotherProcessReachesTheObserverOnTheMainRunLoop)
{
    NSString name = uniqueName("cross");
    int calls = 0;
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), &calls, &countCall, name,
        nullptr, CFNotificationSuspensionBehaviorCoalesce);

    auto poster = startChild("post", name.UTF8String());
    ASSERT_TRUE(poster) << poster.error().message;
    // Once the poster has exited its post has been made, so the zero below shows a delivery that
    // is pending, not one still to be sent.
    EXPECT_EQ(waitForExit(*poster), 0);
    EXPECT_EQ(calls, 0); // nothing runs until the loop does
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return calls > 0; }, RunLoop::Seconds(30)));
    EXPECT_EQ(calls, 1);
}

TEST_F(NotifyCenterTest, APostReachesAnObserverInAnotherProcess)
{
    NSString name = uniqueName("other");
    auto observer = startChild("observe", name.UTF8String());
    ASSERT_TRUE(observer) << observer.error().message;
    // Posting before the child observes the name could lose the post, so the test stops here if
    // the child never reports ready.
    ASSERT_EQ(readLine(*observer), "ready\n");
    CFNotificationCenterPostNotification(
        CFNotificationCenterGetDarwinNotifyCenter(), name, nullptr, nullptr, true);
    EXPECT_EQ(waitForExit(*observer), 0);
}

TEST_F(NotifyCenterTest, PendingPostsCoalesceIntoOneCallbackUnlessDeliveredImmediately)
{
    NSString name = uniqueName("coalesce");
    auto center = CFNotificationCenterGetDarwinNotifyCenter();
    int coalesced = 0, immediate = 0, otherName = 0;
    CFNotificationCenterAddObserver(
        center, &coalesced, &countCall, name, nullptr, CFNotificationSuspensionBehaviorCoalesce);
    // The same observer, callback and name as above: this must not lead to a second callback.
    CFNotificationCenterAddObserver(
        center, &coalesced, &countCall, name, nullptr, CFNotificationSuspensionBehaviorCoalesce);
    CFNotificationCenterAddObserver(
        center, &immediate, &countCall, name, nullptr, CFNotificationSuspensionBehaviorDeliverImmediately);
    CFNotificationCenterAddObserver(center, &otherName, &countCall, uniqueName("unrelated"), nullptr,
        CFNotificationSuspensionBehaviorCoalesce);

    for (int i = 0; i < 3; ++i)
        CFNotificationCenterPostNotification(center, name, nullptr, nullptr, true);
    EXPECT_EQ(coalesced, 0);
    RunLoop::main().runUntil([&] { return coalesced > 0; }, RunLoop::Seconds(30));
    EXPECT_EQ(coalesced, 1); // added twice, called once
    EXPECT_EQ(immediate, 3);
    EXPECT_EQ(otherName, 0);

    // Only pending posts merge. The earlier ones have been delivered, so this one brings a
    // callback of its own and the count goes from 1 to 2.
    CFNotificationCenterPostNotification(center, name, nullptr, nullptr, true);
    RunLoop::main().runUntil([&] { return coalesced > 1; }, RunLoop::Seconds(30));
    EXPECT_EQ(coalesced, 2);
}

TEST_F(NotifyCenterTest, APostRemovesTheSocketsOfProcessesThatAreGone)
{
    NSString name = uniqueName("stale");
    int calls = 0;
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), &calls, &countCall, name,
        nullptr, CFNotificationSuspensionBehaviorCoalesce);

    fs::path notify = device::DeviceRoot::resolve(device::paths::runDirectory) / "notify";
    // The root is fresh and one name is observed, so there is exactly one folder. That makes the
    // first entry, taken below, the right one.
    ASSERT_EQ(std::distance(fs::directory_iterator(notify), fs::directory_iterator()), 1);
    fs::path folder = fs::directory_iterator(notify)->path();
    fs::path own = folder / (std::to_string(::getpid()) + ".sock");
    ASSERT_TRUE(fs::exists(own));

    // A socket file left by a process that died: bound once, nobody behind it now.
    fs::path stale = folder / "999999999.sock";
    {
        // Linux process ids stay below 4194304, so 999999999 can't belong to a running process.
        auto address = UnixSocketAddress::forPath(stale);
        ASSERT_TRUE(address);
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        // Binding creates the socket file, and closing the descriptor doesn't remove it, which
        // leaves the file without a receiver.
        ASSERT_EQ(::bind(fd, address->address(), address->length()), 0);
        ::close(fd);
    }
    CFNotificationCenterPostNotification(
        CFNotificationCenterGetDarwinNotifyCenter(), name, nullptr, nullptr, true);
    // Checked before the run loop runs, so it is the post itself that removes the file.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return calls == 1; }, RunLoop::Seconds(30)));
}
