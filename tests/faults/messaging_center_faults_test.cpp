// The messaging center under the machine's faults: a disk too full to spool a large
// message, a springboard out of descriptors, a springboard stopped for longer than a
// sender used to wait, and a share that finds nobody serving. Each loss is told (the
// server's log, the sender's answer, the app's line for the tool); each stall is waited
// out.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/RunLoop.h"
#include "shared/Names.h"
#include "tests/support/MachineFaults.h"
#include "tests/support/RoadDevice.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using appsupport::CPDistributedMessagingCenter;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;
using nlohmann::json;
using vellora::test::RoadDevice;

PlistValue notesShare(const std::string& text, std::size_t imageBytes = 0)
{
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(vellora::service::notes));
    request.setObjectForKey(vellora::key::text, PlistValue(NSString::fromUTF8(text)));
    if (imageBytes)
        request.setObjectForKey(
            vellora::key::images, PlistValue(PlistValue::Array { Bytes(imageBytes, 0x5a) }));
    return request;
}

// A send to the device's springboard from a thread of its own, as an app sends.
class SendInTheBackground {
public:
    explicit SendInTheBackground(PlistValue request)
        : m_request(std::move(request))
        , m_thread([this] {
            m_sent = CPDistributedMessagingCenter(vellora::kCenterName)
                         .sendMessageName(vellora::kPostMessageName, m_request);
            m_done = true;
        })
    {
    }
    ~SendInTheBackground()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }
    bool sent()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_sent;
    }

private:
    PlistValue m_request;
    std::atomic<bool> m_done = false;
    bool m_sent = false;
    std::thread m_thread;
};

bool hasNoteTitled(const json& notes, const std::string& title)
{
    return std::any_of(
        notes.begin(), notes.end(), [&](const json& note) { return note.value("title", "") == title; });
}

bool noteTitled(const RoadDevice& device, const std::string& title)
{
    return hasNoteTitled(
        device.askUntil({ "notes" }, [&](const json& notes) { return hasNoteTitled(notes, title); }), title);
}

// User and system CPU time of a process, in clock ticks (fields 14 and 15 of its stat).
long cpuTicks(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14)
            ticks += std::stol(field);
    return ticks;
}

// The lowest descriptor number a process does not use: a limit there leaves it none.
rlim_t lowestFreeDescriptor(pid_t pid)
{
    std::set<long> used;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stol(entry.path().filename().string()));
    rlim_t free = 0;
    while (used.count(long(free)))
        ++free;
    return free;
}

// A process held stopped until the object goes, however the test ends.
class Stopped {
public:
    explicit Stopped(pid_t pid)
        : m_pid(pid)
    {
        ::kill(m_pid, SIGSTOP);
    }
    ~Stopped() { resume(); }
    void resume()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
        m_pid = 0;
    }

private:
    pid_t m_pid;
};

// What this process writes on stderr (springboard's log, for a server in a test) while the
// object lives, caught in `file`.
class CaughtStderr {
public:
    explicit CaughtStderr(const fs::path& file)
        : m_file(file)
        , m_saved(::dup(STDERR_FILENO))
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CaughtStderr() { release(); }
    std::string release()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        std::ifstream caught(m_file);
        return std::string((std::istreambuf_iterator<char>(caught)), std::istreambuf_iterator<char>());
    }

private:
    fs::path m_file;
    int m_saved;
};

} // namespace

TEST(MessagingCenterFaults, ASpoolTheDiskCannotHoldIsLoggedWithItsSenderAndReasonAndTheSendAnswersNo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs";
    vellora::TemporaryFolder scratch("vellora-center-spool");
    vellora::test::SmallTmpfs disk(scratch.path(), std::size_t(4) << 20);
    if (disk.path().empty())
        GTEST_SKIP() << disk.error();
    const fs::path root = disk.path() / "device";
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    device::DeviceRoot::setCurrent(root);

    const NSString name = u"com.vellora.test.spool";
    auto server = CPDistributedMessagingCenter::centerNamed(name);
    ASSERT_TRUE(server->runServerOnCurrentThread());
    disk.fill();
    const fs::path folder = CPDistributedMessagingCenter::socketPath(name).parent_path();

    // Past the memory the server gives messages in progress, so it goes to a spool.
    CPDistributedMessagingCenter::SendReport report;
    CPDistributedMessagingCenter::setSendObserver(
        [&](const CPDistributedMessagingCenter::SendReport& seen) { report = seen; });
    CaughtStderr log(scratch.path() / "stderr");
    std::atomic<bool> done = false;
    bool sent = true;
    std::thread sender([&] {
        sent = CPDistributedMessagingCenter(name).sendMessageName(
            u"com.vellora.test.spool.post", notesShare("sixty megabytes", std::size_t(60) << 20));
        done = true;
        RunLoop::main().post([] {});
    });
    RunLoop::main().runUntil([&] { return done.load(); }, RunLoop::Seconds(120));
    sender.join();
    const std::string logged = log.release();
    CPDistributedMessagingCenter::setSendObserver(nullptr);

    EXPECT_FALSE(sent);
    EXPECT_FALSE(report.sent);
    EXPECT_NE(report.error.find("could not hold it"), std::string::npos) << report.error;
    EXPECT_NE(logged.find("from pid " + std::to_string(::getpid())), std::string::npos) << logged;
    EXPECT_NE(logged.find("a message of "), std::string::npos) << logged;
    EXPECT_NE(logged.find("no space left on the device (" + folder.string() + ")"), std::string::npos)
        << logged;
    EXPECT_EQ(server->heldBytes(), 0u);
}

TEST(MessagingCenterFaults, AShareThatFindsNobodyServingIsToldToTheToolAsLost)
{
    RoadDevice device; // installed; its springboard not started
    int events[2];
    ASSERT_EQ(::pipe2(events, O_CLOEXEC), 0);
    vellora::ChildProcess::Options options;
    options.descriptors.push_back({ events[1], 3 });
    options.environment = { "VELLORA_FETCH_EVENTS_FD=3" };
    options.pipeErrors = true;
    auto app = vellora::ChildProcess::spawn(device::toolPath("app"),
        { "app", "--root", device.root().string(), "share", "Notes", "--text", "Into the void" }, options);
    ::close(events[1]);
    ASSERT_TRUE(app) << app.error().message;
    std::string lines, errors;
    char buffer[4096];
    for (ssize_t n; (n = ::read(events[0], buffer, sizeof buffer)) > 0;)
        lines.append(buffer, std::size_t(n));
    ::close(events[0]);
    for (ssize_t n; (n = ::read(app->errors(), buffer, sizeof buffer)) > 0;)
        errors.append(buffer, std::size_t(n));
    int status = app->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tool reads the loss from the line";

    json event = json::parse(lines.substr(0, lines.find('\n')), nullptr, false);
    ASSERT_TRUE(event.is_object()) << lines;
    EXPECT_EQ(event.value("kind", ""), "send");
    EXPECT_TRUE(event.value("fatal", false));
    const std::string line = event.value("line", "");
    EXPECT_TRUE(line.starts_with("lost: the share request was not delivered: ")) << line;
    // The tool tells it; the app does not say it a second time.
    EXPECT_EQ(errors.find(line), std::string::npos) << errors;

    // Without an events pipe, the app's status tells it.
    auto bare = vellora::test::runTool(
        "app", { "--root", device.root().string(), "share", "Notes", "--text", "Into the void" });
    EXPECT_EQ(bare.status, 1);
    EXPECT_NE(bare.err.find("lost: the share request was not delivered: "), std::string::npos) << bare.err;
}

TEST(MessagingCenterFaults, ASenderWaitsOutAStoppedSpringboardAndItsShareArrivesWhenItGoesOn)
{
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "device", "start" }).status, 0);
    Stopped stopped(device::springboardStatus().pid);
    // 3 MB: more than the socket holds, so the send waits on springboard for the rest.
    SendInTheBackground send(notesShare("Through the pause", std::size_t(3) << 20));
    // Longer than a sender once waited before giving up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(send.done()) << "the sender gave up on a stopped springboard";
    stopped.resume();
    EXPECT_TRUE(send.sent());
    EXPECT_TRUE(noteTitled(device, "Through the pause"));
}

TEST(MessagingCenterFaults, ASpringboardOutOfDescriptorsDoesNotSpinAndServesTheShareOnceSomeAreFree)
{
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "device", "start" }).status, 0);
    const pid_t pid = device::springboardStatus().pid;
    rlimit saved {};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = lowestFreeDescriptor(pid);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);

    // A share through the tool: both of springboard's listeners find no descriptor.
    std::atomic<int> status = -1;
    std::thread share([&] {
        status = device.vellora({ "share", "Notes", "--text", "Past the shortage" }).status;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = cpuTicks(pid);
    const auto spell = std::chrono::seconds(2);
    std::this_thread::sleep_for(spell);
    const long used = cpuTicks(pid) - before;
    ::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr);
    share.join();

    // A behaviour check, not a speed claim: a listener that spins takes the whole spell.
    const long spellTicks = long(spell.count()) * ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, spellTicks / 5) << "springboard took " << used << " of " << spellTicks << " ticks";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(noteTitled(device, "Past the shortage"));
}
