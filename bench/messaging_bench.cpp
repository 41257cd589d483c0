// A share request of 20 MB of images through the messaging center (encoded as a binary
// plist, sent over the center's Unix socket, decoded and delivered by the server in a
// second process), beside its peer: a raw copy of the same bytes over the same kind of
// socket, received whole by a second process. Each iteration ends when the receiver has
// the message in hand (it answers one byte on a pipe).
//
// And the same request end to end: a Notes share of those 20 MB sent to a real
// springboard, which hands it to the composer service, writes the note and logs the
// request with its blobs' digests. Each iteration ends when the log has its line (watched
// with inotify). The ratios of both to the raw copy are printed at the end; the goal is
// within 2.
//
// And a small share's wait for the server while one program floods every slot of the
// center with tiny messages (80 connections, each never quiet), beside the same share to
// a quiet center: the ratio is printed; the goal is within a second a share.
//
// Also: the same pair at 120 MiB, past the memory the server gives messages in progress
// (the request goes on in a spool file), with the same goal; and a send to a center whose
// server is gone (its socket file left behind), which must end within 50 ms.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/UnixSocketAddress.h"
#include "shared/Names.h"
#include "tests/support/SlotFlood.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/MessageLog.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
namespace fs = std::filesystem;

const NSString kCenter = u"com.vellora.bench.center";
const NSString kMessage = u"com.vellora.bench.center.post";
constexpr std::size_t kImages = 20;
constexpr std::size_t kImageBytes = 1 << 20;

// Compressed image data does not compress further: random bytes stand in for it.
std::vector<Bytes> makeImages(std::size_t count = kImages)
{
    std::mt19937_64 random(7);
    std::vector<Bytes> images(count, Bytes(kImageBytes));
    for (auto& image : images)
        for (std::size_t i = 0; i < image.size(); i += 8) {
            auto word = random();
            std::memcpy(image.data() + i, &word, 8);
        }
    return images;
}

PlistValue makeRequest(const std::vector<Bytes>& images)
{
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Mail"));
    request.setObjectForKey(u"text", NSString(u"Twenty photographs of the harbour"));
    PlistValue::Array list;
    for (const auto& image : images)
        list.push_back(image);
    request.setObjectForKey(u"images", std::move(list));
    return request;
}

int s_ackFd = -1; // the children's end of the answer pipe

void answer()
{
    char byte = 1;
    [[maybe_unused]] auto written = ::write(s_ackFd, &byte, 1);
}

objc::id handleIMP(const objc::id&, objc::SEL, NSString, PlistValue userInfo)
{
    const auto* images = userInfo.arrayForKey(u"images");
    if (images && !images->empty())
        answer();
    return nullptr;
}

[[noreturn]] void runCenterServer()
{
    objc::Class* cls = foundation::defineClass("MessagingBenchTarget", foundation::NSObject::staticClass());
    objc::class_addMethod<objc::id, NSString, PlistValue>(
        cls, objc::sel_registerName("handle:userInfo:"), &handleIMP, "@@:@@");
    static objc::id target = objc::alloc<foundation::NSObject>(cls);
    appsupport::MessageLog::observeDeliveries(); // a delivery costs what it costs in springboard
    auto center = CPDistributedMessagingCenter::centerNamed(kCenter);
    if (!center->runServerOnCurrentThread())
        std::_Exit(1);
    center->registerForMessageName(kMessage, target, objc::sel_registerName("handle:userInfo:"));
    answer(); // ready
    foundation::RunLoop::main().run();
    std::_Exit(0);
}

fs::path rawSocketPath()
{
    return device::DeviceRoot::resolve(device::paths::runDirectory) / "raw-copy.sock";
}

// The peer: reads an 8-byte length, then that many bytes into a buffer of its own.
[[noreturn]] void runRawServer()
{
    auto address = foundation::UnixSocketAddress::forPath(rawSocketPath());
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!address || ::bind(listener, address->address(), address->length()) != 0
        || ::listen(listener, 16) != 0)
        std::_Exit(1);
    answer(); // ready
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::uint64_t length = 0;
        bool ok = ::recv(fd, &length, sizeof length, MSG_WAITALL) == ssize_t(sizeof length);
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
        for (std::uint64_t got = 0; ok && got < length;) {
            ssize_t n = ::recv(fd, buffer.get() + got, length - got, 0);
            ok = n > 0;
            got += ok ? std::uint64_t(n) : 0;
        }
        benchmark::DoNotOptimize(buffer.get());
        if (ok)
            answer();
        ::close(fd);
    }
}

int s_answers = -1; // the parent's end of the answer pipe
std::vector<vellora::ChildProcess> s_children;

bool awaitAnswer()
{
    char byte;
    return ::read(s_answers, &byte, 1) == 1;
}

void startChild(void (*serve)())
{
    auto child = vellora::ChildProcess::fork([serve] {
        serve();
        return 0;
    });
    if (child)
        s_children.push_back(std::move(child).value());
}

double s_shareSeconds = 0, s_rawSeconds = 0, s_endToEndSeconds = 0, s_noStoreSeconds = 0;
double s_largeShareSeconds = 0, s_largeRawSeconds = 0;
double s_quietSmallSeconds = 0, s_floodedSmallSeconds = 0;

// Argument 1: while a second process floods every slot of the center.
void BM_SmallShare(benchmark::State& state)
{
    auto request = makeRequest({ Bytes(1000, 7) });
    std::optional<vellora::test::SlotFlood> flood;
    if (state.range(0)) {
        flood.emplace(CPDistributedMessagingCenter::socketPath(kCenter), kMessage.UTF8String(),
            CPDistributedMessagingCenter::kMaxConnections + 16, vellora::test::FloodShape::tinyMessages);
        if (!flood->started()) {
            state.SkipWithError(flood->error().c_str());
            return;
        }
    }
    auto center = CPDistributedMessagingCenter::centerNamed(kCenter);
    for (auto _ : state) {
        if (!center->sendMessageName(kMessage, request) || !awaitAnswer()) {
            state.SkipWithError("the share request did not arrive");
            return;
        }
    }
}

void shareRequests(benchmark::State& state, std::size_t images)
{
    auto request = makeRequest(makeImages(images));
    auto center = CPDistributedMessagingCenter::centerNamed(kCenter);
    for (auto _ : state) {
        if (!center->sendMessageName(kMessage, request) || !awaitAnswer()) {
            state.SkipWithError("the share request did not arrive");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * images * kImageBytes));
}

void BM_ShareRequest20MB(benchmark::State& state)
{
    shareRequests(state, kImages);
}

void BM_ShareRequest120MiB(benchmark::State& state)
{
    shareRequests(state, 120);
}

// The lines of the device's message log, waited for through inotify.
class LogWatch {
public:
    LogWatch()
        : m_path(device::DeviceRoot::resolve(device::paths::messageLog))
    {
        m_inotify = ::inotify_init1(IN_CLOEXEC);
        fs::create_directories(m_path.parent_path());
        std::ofstream(m_path, std::ios::app).flush();
        ::inotify_add_watch(m_inotify, m_path.c_str(), IN_MODIFY);
        m_file.open(m_path, std::ios::binary);
        (void)linesSoFar();
    }
    ~LogWatch() { ::close(m_inotify); }

    // Waits until the log has `lines` lines; false when it stops growing for 10 s first.
    bool waitForLines(std::size_t lines)
    {
        while (linesSoFar() < lines) {
            pollfd wait { m_inotify, POLLIN, 0 };
            if (::poll(&wait, 1, 10'000) != 1)
                return false;
            char events[4096];
            [[maybe_unused]] auto got = ::read(m_inotify, events, sizeof events);
        }
        return true;
    }

    std::size_t linesSoFar()
    {
        m_file.clear();
        char buffer[1 << 16];
        while (m_file.read(buffer, sizeof buffer) || m_file.gcount() > 0)
            m_lines += std::size_t(std::count(buffer, buffer + m_file.gcount(), '\n'));
        return m_lines;
    }

private:
    fs::path m_path;
    int m_inotify = -1;
    std::ifstream m_file;
    std::size_t m_lines = 0;
};

bool s_springboard = false;

// Argument 1: a Notes share (the note is written); 0: a service nobody offers (the
// service reads the name and ends), which leaves the transport and the log alone.
void BM_Share20MBEndToEnd(benchmark::State& state)
{
    if (!s_springboard) {
        state.SkipWithError("springboard did not start");
        return;
    }
    auto request = makeRequest(makeImages());
    request.setObjectForKey(
        vellora::key::service, PlistValue(state.range(0) ? vellora::service::notes : NSString(u"Tumblr")));
    CPDistributedMessagingCenter client(vellora::kCenterName);
    LogWatch log;
    std::size_t lines = log.linesSoFar();
    for (auto _ : state) {
        if (!client.sendMessageName(vellora::kPostMessageName, request) || !log.waitForLines(++lines)) {
            state.SkipWithError("the share request did not arrive");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kImages * kImageBytes));
}

void rawCopies(benchmark::State& state, std::size_t images)
{
    Bytes bytes;
    for (const auto& image : makeImages(images))
        bytes.insert(bytes.end(), image.begin(), image.end());
    auto address = foundation::UnixSocketAddress::forPath(rawSocketPath());
    for (auto _ : state) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        std::uint64_t length = bytes.size();
        bool ok = ::connect(fd, address->address(), address->length()) == 0
            && ::send(fd, &length, sizeof length, MSG_NOSIGNAL) == ssize_t(sizeof length);
        for (std::size_t sent = 0; ok && sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ok = n > 0;
            sent += ok ? std::size_t(n) : 0;
        }
        ::close(fd);
        if (!ok || !awaitAnswer()) {
            state.SkipWithError("the raw copy did not arrive");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

void BM_RawCopy20MB(benchmark::State& state)
{
    rawCopies(state, kImages);
}

void BM_RawCopy120MiB(benchmark::State& state)
{
    rawCopies(state, 120);
}

void BM_SendToAGoneServer(benchmark::State& state)
{
    NSString name = u"com.vellora.bench.gone";
    auto address = foundation::UnixSocketAddress::forPath(CPDistributedMessagingCenter::socketPath(name));
    ::unlink(CPDistributedMessagingCenter::socketPath(name).c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!address || ::bind(fd, address->address(), address->length()) != 0) {
        state.SkipWithError("cannot leave a socket file behind");
        return;
    }
    ::close(fd); // the file stays, nobody listens
    auto center = CPDistributedMessagingCenter::centerNamed(name);
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Twitter"));
    for (auto _ : state)
        benchmark::DoNotOptimize(center->sendMessageName(kMessage, request));
}

// Wall-clock seconds per iteration, kept for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            // One run, or the median of repeated runs.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!(run.run_type == Run::RT_Iteration || median) || run.iterations == 0)
                continue;
            double seconds = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.benchmark_name().find("ShareRequest20MB") != std::string::npos)
                s_shareSeconds = seconds;
            if (run.benchmark_name().find("RawCopy20MB") != std::string::npos)
                s_rawSeconds = seconds;
            if (run.benchmark_name().find("ShareRequest120MiB") != std::string::npos)
                s_largeShareSeconds = seconds;
            if (run.benchmark_name().find("RawCopy120MiB") != std::string::npos)
                s_largeRawSeconds = seconds;
            // In seconds indeed: these are also weighed against a second.
            const double realSeconds
                = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.benchmark_name().find("SmallShare/flood:0") != std::string::npos)
                s_quietSmallSeconds = realSeconds;
            if (run.benchmark_name().find("SmallShare/flood:1") != std::string::npos)
                s_floodedSmallSeconds = realSeconds;
            if (run.benchmark_name().find("EndToEnd/notes:1") != std::string::npos)
                s_endToEndSeconds = seconds;
            if (run.benchmark_name().find("EndToEnd/notes:0") != std::string::npos)
                s_noStoreSeconds = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

BENCHMARK(BM_ShareRequest20MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCopy20MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Share20MBEndToEnd)->ArgName("notes")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShareRequest120MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCopy120MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallShare)->ArgName("flood")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendToAGoneServer)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
    vellora::TemporaryFolder folder("vellora-messaging-bench");
    const fs::path root = folder.path();
    device::DeviceRoot::setCurrent(root);
    fs::create_directories(device::DeviceRoot::resolve(device::paths::runDirectory));

    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return 1;
    s_answers = pipeFds[0];
    s_ackFd = pipeFds[1];
    // Both receivers start before this process has any state of its own to hand down.
    startChild(&runCenterServer);
    startChild(&runRawServer);
    bool ready = awaitAnswer() && awaitAnswer();

    // A device of its own for the end-to-end road, its springboard started after the
    // children were made.
    ::setenv("VELLORA_DEVICE", root.c_str(), 1);
    auto installed = device::installDeviceRoot();
    auto started = installed ? device::ensureSpringboardRunning() : device::ErrorOr<void>(installed.error());
    s_springboard = bool(started);
    if (!started)
        std::fprintf(stderr, "springboard: %s\n", started.error().message.c_str());

    int status = 1;
    if (ready) {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        if (s_shareSeconds > 0 && s_rawSeconds > 0)
            std::printf("share request / raw copy: %.2f (goal: at most 2)\n", s_shareSeconds / s_rawSeconds);
        if (s_noStoreSeconds > 0 && s_rawSeconds > 0)
            std::printf("share end to end, service nobody offers / raw copy: %.2f (goal: at most 2)\n",
                s_noStoreSeconds / s_rawSeconds);
        if (s_endToEndSeconds > 0 && s_rawSeconds > 0)
            std::printf("Notes share end to end / raw copy: %.2f (goal: at most 2)\n",
                s_endToEndSeconds / s_rawSeconds);
        if (s_largeShareSeconds > 0 && s_largeRawSeconds > 0)
            std::printf("120 MiB share request, spooled / raw copy: %.2f (goal: at most 2)\n",
                s_largeShareSeconds / s_largeRawSeconds);
        if (s_quietSmallSeconds > 0 && s_floodedSmallSeconds > 0)
            std::printf(
                "small share under a slot flood / quiet: %.2f (%.2f ms against %.2f ms; goal: under a "
                "second)\n",
                s_floodedSmallSeconds / s_quietSmallSeconds, s_floodedSmallSeconds * 1e3,
                s_quietSmallSeconds * 1e3);
        status = 0;
    }
    if (s_springboard)
        (void)device::stopSpringboard();
    for (auto& child : s_children) {
        child.kill(SIGTERM);
        child.wait();
    }
    return status;
}
