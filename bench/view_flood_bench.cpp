// The view's memory under a flood of header lines, against its quiet anchor measured in
// the same run: a running `vellora view` (its device root of its own) answers a few reads
// of its state, its resident size taken (the anchor); then 16 clients at once each send
// 20 MiB of header lines without end, and the view's peak resident size (VmHWM) is read.
// The ratio peak / quiet is printed; the server bounds a request's head, so the goal is
// close to 1 (before, with cpp-httplib, 20 MiB grew the view by 380 MB).
//
// The view and the raw clients come from the tests' support (see CMakeLists.txt).

#include "tests/support/RunningView.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vellora::test::connectTo;
using vellora::test::RunningView;

constexpr int kFlooders = 16;
constexpr std::size_t kFloodBytes = std::size_t(20) << 20;

// Sends header lines until `bytes` are out or the view stops taking them.
void flood(std::uint16_t port, const std::string& host, std::size_t bytes)
{
    int fd = connectTo(port);
    if (fd < 0)
        return;
    std::string lines = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n";
    while (lines.size() < 64 * 1024)
        lines += "X-Flood: " + std::string(60, 'f') + "\r\n";
    for (std::size_t sent = 0; sent < bytes;) {
        ssize_t count = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (count <= 0)
            break;
        sent += std::size_t(count);
    }
    ::close(fd);
}

void BM_ViewUnderAHeaderFlood(benchmark::State& state)
{
    RunningView view;
    if (!view.error().empty()) {
        state.SkipWithError(view.error().c_str());
        return;
    }
    for (int i = 0; i < 8; ++i)
        vellora::test::rawExchange(view.port(), view.pageRequest("/api/state"));
    long quiet = view.residentKiB();
    long peak = 0;
    for (auto _ : state) {
        std::vector<std::thread> flooders;
        for (int i = 0; i < kFlooders; ++i)
            flooders.emplace_back([&] { flood(view.port(), view.host(), kFloodBytes); });
        for (auto& flooder : flooders)
            flooder.join();
        peak = view.peakKiB();
    }
    bool answering = vellora::test::rawExchange(view.port(), view.pageRequest("/api/state")).has_value();
    state.counters["quiet_kib"] = double(quiet);
    state.counters["peak_kib"] = double(peak);
    state.counters["ratio"] = double(peak) / double(quiet);
    std::printf(
        "view peak %.1f MiB under %d header floods of %zu MiB each; quiet anchor %.1f MiB: ratio %.2f "
        "(goal close to 1); still answering: %s\n",
        double(peak) / 1024, kFlooders, kFloodBytes >> 20, double(quiet) / 1024, double(peak) / double(quiet),
        answering ? "yes" : "no");
}

BENCHMARK(BM_ViewUnderAHeaderFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
