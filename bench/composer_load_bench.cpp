// Share requests that the composer service takes while a composer is open, sent from this
// process to a real springboard over the messaging center's socket. Each request finds the
// composer open (or closing), is dropped and queues a removal half a second later; when a
// removal has run, the next request opens a mail composer again, so the window keeps
// opening and closing under the load. An iteration sends a batch and ends when the
// service has delivered all of it (counted in the device's message log).
//
// Meanwhile a second thread asks springboard for `vellora screen`'s control command over
// and over; its answer times show whether the main loop stays responsive (goal: every
// answer within 50 ms). The same command on an idle springboard is the baseline.

#include "bench/BenchDevice.h"
#include "bench/ControlLatencySampler.h"
#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "shared/Names.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::PlistValue;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 500;
constexpr std::size_t kInFlight = 32;

// A device root of its own with springboard running; stopped and removed at the end.
using vellora::bench::BenchDevice;

// Counts the lines of the message log, one per message the center delivered, reading
// only what was appended since the last look.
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

    // Waits until at least `delivered` messages are in the log; false after 10 s.
    bool waitFor(std::size_t delivered)
    {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (count() < delivered)
            if (Clock::now() > deadline)
                return false;
        return true;
    }

private:
    std::ifstream m_log;
    std::size_t m_count = 0;
};

PlistValue mailRequest()
{
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(vellora::service::mail));
    request.setObjectForKey(vellora::key::text, PlistValue(u"A line of shared text"));
    request.setObjectForKey(
        vellora::key::urls, PlistValue(PlistValue::Array { PlistValue(u"https://a.example/") }));
    return request;
}

void BM_RequestsTakenWhileAComposerIsOpen(benchmark::State& state)
{
    CPDistributedMessagingCenter client(vellora::kCenterName);
    const PlistValue request = mailRequest();
    DeliveredCounter delivered;
    // The first request opens the composer; the load finds it open.
    std::size_t sent = delivered.count();
    client.sendMessageName(vellora::kPostMessageName, request);
    if (!delivered.waitFor(++sent)) {
        state.SkipWithError("springboard took no request");
        return;
    }

    // The person asks for the screen over and over.
    vellora::bench::ControlLatencySampler probe("screen");
    probe.start();
    std::size_t taken = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // The center serves a bounded number of connections at once: the sender keeps
            // no more than kInFlight messages waiting, as a sender that must not lose any.
            if (!delivered.waitFor(sent - std::min(sent, kInFlight)))
                break;
            if (client.sendMessageName(vellora::kPostMessageName, request))
                ++sent;
        }
        if (!delivered.waitFor(sent)) {
            state.SkipWithError("requests were lost");
            break;
        }
        taken += kBatch;
    }
    probe.stop();
    state.counters["requests_per_s"] = benchmark::Counter(double(taken), benchmark::Counter::kIsRate);
    probe.report(state, "screen");
}

void BM_ScreenOfAnIdleSpringboard(benchmark::State& state)
{
    for (auto _ : state) {
        auto reply = device::sendControlCommand("springboard", "screen", {}, 5);
        if (!reply || !reply->ok) {
            state.SkipWithError("no screen");
            break;
        }
    }
}

BENCHMARK(BM_ScreenOfAnIdleSpringboard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestsTakenWhileAComposerIsOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchDevice device("vellora-composer-bench", "/tmp");
    if (!device.ok())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
