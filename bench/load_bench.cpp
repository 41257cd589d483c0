// A sustained, mixed stream of share requests into a real springboard on a device root of
// its own, from several sender processes at once (this executable started again in the
// sender role), each sending as fast as its sends return: social posts, mail and messages
// (composers that open), notes and reminders (written to their stores), requests for a
// service nobody offers, and requests with values of the wrong kind. Requests that find a
// composer open are dropped and close it. Meanwhile the person taps the open composer
// through springboard's control channel ("tap cancel" / "tap post"), and those answer
// times show how responsive the main loop stays.
//
// One iteration is one round: every sender sends its share, and the round ends when the
// service has delivered all of it (counted in the device's message log). After each round
// the springboard's resident memory (VmRSS) and peak (VmHWM) are read from /proc: across
// rounds the resident memory must level off, not grow with the requests taken.
//
// Figures: requests_per_s (delivered requests over the time they took), refused (sends that
// answered NO: the server's backlog stayed full for the sender's patience), lost (sends that
// answered YES but never reached the service), peak_rss_kib, rss_round1_kib,
// rss_last_kib, tap p50/p99/max.
//
// Also: a flood of Notes requests from two senders while the person asks for the screen
// (`vellora screen`'s control command) over and over: its answer times p50/p99/max beside
// those of an idle springboard (goal: under 50 ms throughout).

#include "bench/BenchDevice.h"
#include "bench/ControlLatencySampler.h"
#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/uikit/UIImage.h"
#include "shared/Names.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each sender's share of a round; the stores take a few hundred a second (each note and
// reminder is a durable SQLite transaction), so their rounds are smaller.
constexpr int kRequestsPerSenderWithComposers = 1500;
constexpr int kRequestsPerSenderForStores = 500;
constexpr int kRounds = 6;
constexpr int kNotesPerFloodSender = 1500;
constexpr const char* kSenderRole = "VELLORA_LOAD_SENDER";

// ---- The requests ------------------------------------------------------------------------

Bytes smallPNG()
{
    std::vector<std::uint8_t> rgba(16 * 16 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = std::uint8_t(i * 13);
    return *uikit::UIImagePNGRepresentation(uikit::UIImage::imageWithRGBA({ 16, 16 }, std::move(rgba)));
}

// The n-th request of a sender: the mix of a day's shares, and some that no app of ours
// would send. Without composers, only what the service writes, ignores or drops unread.
PlistValue mixedRequest(std::mt19937& random, int n, bool withComposers)
{
    static const Bytes png = smallPNG();
    static const NSString kServices[]
        = { vellora::service::twitter, vellora::service::facebook, vellora::service::sinaWeibo,
              vellora::service::mail, vellora::service::message, vellora::service::notes,
              vellora::service::notes, vellora::service::reminders, vellora::service::reminders, u"Tumblr" };
    PlistValue request;
    int pick = int(random() % 20);
    if (pick == 19) { // values of the wrong kind under every key
        request.setObjectForKey(vellora::key::service, PlistValue(7));
        request.setObjectForKey(vellora::key::text, PlistValue(Bytes { 1, 2, 3 }));
        request.setObjectForKey(vellora::key::urls, PlistValue(NSString(u"https://a.example/")));
        return request;
    }
    const NSString& service = kServices[withComposers ? pick % 10 : 5 + pick % 5];
    request.setObjectForKey(vellora::key::service, PlistValue(service));
    request.setObjectForKey(vellora::key::text,
        PlistValue(
            NSString::fromUTF8("Shared line " + std::to_string(n) + "\nand a second line of the selection")));
    request.setObjectForKey(vellora::key::urls,
        PlistValue(PlistValue::Array { PlistValue(u"https://example.org/wiki/Lighthouse"),
            PlistValue(NSString::fromUTF8("https://example.org/item/" + std::to_string(n))) }));
    if (pick % 3 == 0)
        request.setObjectForKey(vellora::key::images, PlistValue(PlistValue::Array { PlistValue(png) }));
    if (pick % 4 == 0)
        request.setObjectForKey(vellora::key::imageUrls,
            PlistValue(PlistValue::Array { PlistValue(u"https://example.org/img/tower.png") }));
    return request;
}

PlistValue notesRequest(int n)
{
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(vellora::service::notes));
    request.setObjectForKey(vellora::key::text,
        PlistValue(NSString::fromUTF8("Flood line " + std::to_string(n) + "\nwith a second line")));
    request.setObjectForKey(vellora::key::urls,
        PlistValue(PlistValue::Array { PlistValue(NSString::fromUTF8("https://example.org/flood/" + std::to_string(n))) }));
    return request;
}

// The sender role ("SEED:COUNT:composers", "SEED:COUNT:stores" or "SEED:COUNT:notes"): sends
// COUNT requests to the device in $VELLORA_DEVICE and prints how many sends answered YES.
[[maybe_unused]] const bool s_senderRole = [] {
    const char* role = std::getenv(kSenderRole);
    if (!role)
        return false;
    int seed = 0, count = 0;
    if (std::sscanf(role, "%d:%d", &seed, &count) != 2)
        std::_Exit(2);
    bool withComposers = std::string(role).ends_with(":composers");
    bool notesOnly = std::string(role).ends_with(":notes");
    std::mt19937 random(seed);
    CPDistributedMessagingCenter client(vellora::kCenterName);
    int sent = 0;
    for (int n = 0; n < count; ++n) {
        PlistValue request = notesOnly ? notesRequest(n) : mixedRequest(random, n, withComposers);
        sent += client.sendMessageName(vellora::kPostMessageName, request) ? 1 : 0;
    }
    std::printf("%d\n", sent);
    std::fflush(stdout);
    std::_Exit(0);
}();

// ---- The device and its processes --------------------------------------------------------

using vellora::bench::BenchDevice;

using Sender = device::ErrorOr<vellora::ChildProcess>;

Sender startSender(int seed, bool withComposers, bool notesOnly = false)
{
    std::string self = fs::read_symlink("/proc/self/exe").string();
    int count = notesOnly ? kNotesPerFloodSender
        : withComposers   ? kRequestsPerSenderWithComposers
                          : kRequestsPerSenderForStores;
    vellora::ChildProcess::Options options;
    options.pipeOutput = true;
    options.environment = { std::string(kSenderRole) + "=" + std::to_string(seed) + ":" + std::to_string(count)
        + (notesOnly ? ":notes" : withComposers ? ":composers" : ":stores") };
    return vellora::ChildProcess::spawn(self, { self }, options);
}

// Waits for the sender and answers how many of its sends answered YES; -1 when it failed.
int finishSender(Sender& sender)
{
    if (!sender)
        return -1;
    std::string said;
    char buffer[64];
    for (ssize_t got; (got = ::read(sender->output(), buffer, sizeof buffer)) > 0;)
        said.append(buffer, std::size_t(got));
    int status = sender->wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !said.empty() ? std::atoi(said.c_str()) : -1;
}

// Waits for every sender; answers how many of their sends answered YES, -1 when one failed.
long finishSenders(std::vector<Sender>& senders)
{
    long sent = 0;
    bool failed = false;
    for (Sender& sender : senders) {
        int count = finishSender(sender);
        failed = failed || count < 0;
        sent += count;
    }
    return failed ? -1 : sent;
}

// The lines of the message log, one per delivered message, reading only what was appended
// since the last look.
class DeliveredCounter {
public:
    std::size_t count()
    {
        if (!m_log.is_open())
            m_log.open(device::DeviceRoot::resolve(device::paths::messageLog), std::ios::binary);
        m_log.clear();
        char buffer[1 << 16];
        while (m_log.read(buffer, sizeof buffer) || m_log.gcount() > 0)
            m_count += std::size_t(std::count(buffer, buffer + m_log.gcount(), '\n'));
        return m_count;
    }

    // Waits until `delivered` messages are in the log, or until none came for `quiet`.
    std::size_t waitFor(std::size_t delivered, std::chrono::milliseconds quiet = std::chrono::seconds(3))
    {
        std::size_t seen = count();
        auto lastProgress = Clock::now();
        while (seen < delivered && Clock::now() - lastProgress < quiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::size_t now = count();
            if (now != seen)
                lastProgress = Clock::now();
            seen = now;
        }
        return seen;
    }

private:
    std::ifstream m_log;
    std::size_t m_count = 0;
};

// The person at the screen: taps the open composer every few milliseconds, cancelling
// or posting it (or asks for the screen); keeps the answer times.
vellora::bench::ControlLatencySampler personAtTheScreen(const std::string& command = "tap")
{
    auto arguments = [command](int n) {
        return command == "tap" ? std::vector<std::string> { n % 2 ? "cancel" : "post" } : std::vector<std::string> {};
    };
    return vellora::bench::ControlLatencySampler(command, arguments, std::chrono::milliseconds(2));
}

long memoryOf(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Arguments: the number of sender processes; 1 for the mix with composers, 0 for the
// stores alone (every request then does its work instead of finding a composer open).
void BM_MixedShareRequestsFromSeveralProcesses(benchmark::State& state)
{
    const int senderCount = int(state.range(0));
    const bool withComposers = state.range(1) != 0;
    const int springboard = device::springboardStatus().pid;
    DeliveredCounter delivered;
    std::size_t expected = delivered.count();
    std::size_t lost = 0;
    std::size_t refused = 0;
    const std::size_t offeredPerRound = std::size_t(senderCount)
        * std::size_t(withComposers ? kRequestsPerSenderWithComposers : kRequestsPerSenderForStores);
    double seconds = 0;
    std::size_t taken = 0;
    std::vector<long> rssAfterRound;
    auto person = personAtTheScreen();
    person.start();
    int round = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        std::vector<Sender> senders;
        for (int i = 0; i < senderCount; ++i)
            senders.push_back(startSender(round * senderCount + i + 1, withComposers));
        long count = finishSenders(senders);
        if (count < 0) {
            state.SkipWithError("a sender failed");
            person.stop();
            return;
        }
        std::size_t sent = std::size_t(count);
        expected += sent;
        refused += offeredPerRound - sent;
        std::size_t now = delivered.waitFor(expected);
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        taken += sent;
        if (now < expected) {
            lost += expected - now;
            expected = now;
        }
        // Let the last composer close before the memory is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        rssAfterRound.push_back(memoryOf(springboard, "VmRSS"));
        std::fprintf(stderr,
            "round %d: %zu of %zu sends taken, %zu lost so far, springboard VmRSS %ld KiB, VmHWM %ld KiB\n",
            ++round, sent, offeredPerRound, lost, rssAfterRound.back(), memoryOf(springboard, "VmHWM"));
    }
    person.stop();
    state.counters["requests_per_s"] = double(taken - lost) / seconds;
    state.counters["requests"] = double(taken);
    state.counters["refused"] = double(refused);
    state.counters["lost"] = double(lost);
    state.counters["peak_rss_kib"] = double(memoryOf(springboard, "VmHWM"));
    if (!rssAfterRound.empty()) {
        state.counters["rss_round1_kib"] = double(rssAfterRound.front());
        state.counters["rss_last_kib"] = double(rssAfterRound.back());
        // Resident memory gained per round over the second half of the rounds: near zero
        // when the service keeps nothing of the requests it took.
        std::size_t half = rssAfterRound.size() / 2;
        state.counters["rss_growth_kib_per_round"] = rssAfterRound.size() - half > 1
            ? double(rssAfterRound.back() - rssAfterRound[half]) / double(rssAfterRound.size() - 1 - half)
            : 0;
    }
    person.report(state, "tap");
    state.counters["composers_finished"] = double(person.accepted());
}

BENCHMARK(BM_MixedShareRequestsFromSeveralProcesses)
    ->ArgNames({ "senders", "composers" })
    ->Args({ 4, 1 })
    ->Args({ 4, 0 })
    ->Args({ 16, 1 })
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two senders flood springboard with Notes requests (each a note written to the store)
// while the person asks for the screen; the same questions on the idle springboard first.
void BM_ScreenDuringANotesFlood(benchmark::State& state)
{
    DeliveredCounter delivered;
    for (auto _ : state) {
        auto idle = personAtTheScreen("screen");
        idle.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        idle.stop();
        idle.report(state, "screen_idle");

        const std::size_t first = delivered.count();
        std::size_t expected = first;
        auto person = personAtTheScreen("screen");
        person.start();
        auto begin = Clock::now();
        std::vector<Sender> flood;
        for (int seed : { 101, 102 })
            flood.push_back(startSender(seed, false, true));
        long sent = finishSenders(flood);
        if (sent < 0) {
            state.SkipWithError("a sender failed");
            person.stop();
            return;
        }
        expected += std::size_t(sent);
        std::size_t now = delivered.waitFor(expected);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        person.stop();
        person.report(state, "screen");
        state.counters["notes_per_s"] = double(now - first) / seconds;
        state.counters["lost"] = double(expected - now);
    }
}

BENCHMARK(BM_ScreenDuringANotesFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchDevice device("vellora-load-bench", std::getenv("VELLORA_BENCH_TMP") ? std::getenv("VELLORA_BENCH_TMP") : "/tmp");
    if (!device.ok())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
