// The app's peak memory while it shares a page, each app a real `app` process of a device
// root of its own (its springboard running), measured by its peak resident size
// (ru_maxrss, from wait4):
// - a page whose images pass the messaging center's bound: three images of 50 MiB served
//   on loopback, of which two fit in one request. Its anchor is the same app sharing the
//   same page without the images, plus the bytes the request delivered. The ratio
//   (peak - peak without images) / bytes delivered is printed; the capture holds what it
//   sends and little else, so the goal is close to 1.
// - a large page (about 11.8 MB of HTML with 50,000 links and 5,000 images, which answer
//   404 on loopback), against the size of the page itself: the web view, the pasteboard,
//   the capture and the request together, goal at most 4 times the page. Beside it, the
//   same app sharing a small page, for what the process costs by itself.
//
// The pages and images come from the tests' fixtures (see CMakeLists.txt).

#include "bench/BenchDevice.h"
#include "platform/device/DeviceRoot.h"
#include "tests/support/ImageFixtures.h"
#include "tests/support/PageFixtures.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/LoopbackHttpServer.h"
#include "tools/common/MessageLog.h"
#include "tools/common/TemporaryFolder.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vellora::LoopbackHttpServer;

constexpr int kImages = 3;
constexpr std::size_t kImageBytes = std::size_t(50) << 20;

// Compressed image data does not compress further: random bytes stand in for it.
std::string randomBytes(std::size_t length, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i + 8 <= length; i += 8) {
        auto word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// Runs `app share Notes --web FILE --page-url URL` and answers its peak resident size in
// KiB; -1 when it failed. Notes opens no composer, so one share never finds another's open.
long sharePeakKiB(const fs::path& root, const fs::path& page, const std::string& pageURL)
{
    std::vector<std::string> words = { device::toolPath("app").string(), "--root", root.string(), "share",
        "Notes", "--web", page.string(), "--page-url", pageURL };
    auto app = vellora::ChildProcess::spawn(words[0], words);
    if (!app)
        return -1;
    rusage usage {};
    int status = app->wait(&usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// The bytes of "webImages" in the `count`th request the device delivered, once springboard
// has logged it (it does after the app is gone); 0 when it never comes.
std::uint64_t deliveredImageBytes(std::size_t count)
{
    std::vector<nlohmann::json> entries;
    for (int wait = 0; wait < 600 && (entries = appsupport::MessageLog::entries()).size() < count; ++wait)
        usleep(50000);
    if (entries.size() < count)
        return 0;
    std::uint64_t total = 0;
    const nlohmann::json& images = entries[count - 1]["userInfo"]["webImages"];
    if (images.is_array())
        for (const auto& blob : images)
            total += blob.value("bytes", std::uint64_t(0));
    return total;
}

using vellora::bench::BenchDevice;

// The loopback server in a child process: a spawned app starts with the peak of the
// process that spawned it, so the bench itself must stay small. `routes` runs in the
// child; the server answers 404 for any other path.
class ServerChild {
public:
    explicit ServerChild(const std::function<void(LoopbackHttpServer&)>& routes)
    {
        int toServer[2], fromServer[2];
        if (pipe(toServer) != 0 || pipe(fromServer) != 0)
            return;
        auto child = vellora::ChildProcess::fork([&] {
            close(toServer[1]);
            close(fromServer[0]);
            LoopbackHttpServer server;
            routes(server);
            const std::uint16_t port = server.port();
            [[maybe_unused]] auto written = write(fromServer[1], &port, sizeof port);
            char byte;
            [[maybe_unused]] auto read = ::read(toServer[0], &byte, 1); // until the bench closes it
            return 0;
        });
        if (child)
            m_child = std::move(child).value();
        close(toServer[0]);
        close(fromServer[1]);
        m_toServer = toServer[1];
        std::uint16_t port = 0;
        if (read(fromServer[0], &port, sizeof port) == sizeof port)
            m_site = "http://127.0.0.1:" + std::to_string(port);
        close(fromServer[0]);
    }
    ~ServerChild()
    {
        if (m_toServer >= 0)
            close(m_toServer);
        if (m_child)
            m_child->wait();
    }
    // "http://127.0.0.1:PORT", empty when the server did not start.
    const std::string& site() const { return m_site; }

private:
    std::optional<vellora::ChildProcess> m_child;
    int m_toServer = -1;
    std::string m_site;
};

void BM_ShareOfAPagePastTheBound(benchmark::State& state)
{
    BenchDevice device;
    if (!device.ok()) {
        state.SkipWithError("the device did not start");
        return;
    }
    const std::string page = "<p>Three <a href=\"/one\">large</a> pictures.</p>";
    std::string withImages = page;
    for (int i = 0; i < kImages; ++i)
        withImages += "<img src=\"/big" + std::to_string(i) + ".png\">";
    const fs::path pagePath = device.root() / "page.html", plainPath = device.root() / "plain.html";
    std::ofstream(pagePath) << withImages;
    std::ofstream(plainPath) << page;
    ServerChild server([](LoopbackHttpServer& images) {
        for (int i = 0; i < kImages; ++i)
            images.serve("/big" + std::to_string(i) + ".png",
                { 200, "image/png", randomBytes(kImageBytes, unsigned(i + 1)) });
    });
    if (server.site().empty()) {
        state.SkipWithError("the image server did not start");
        return;
    }

    long peak = 0, anchor = 0;
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        anchor = sharePeakKiB(device.root(), plainPath, server.site() + "/plain.html");
        peak = sharePeakKiB(device.root(), pagePath, server.site() + "/page.html");
        delivered = deliveredImageBytes(2);
    }
    if (peak < 0 || anchor < 0 || delivered == 0) {
        state.SkipWithError("a share failed or delivered no images");
        return;
    }
    const double ratio = double(peak - anchor) * 1024 / double(delivered);
    state.counters["peak_kib"] = double(peak);
    state.counters["anchor_kib"] = double(anchor);
    state.counters["delivered_kib"] = double(delivered) / 1024;
    state.counters["ratio"] = ratio;
    std::printf("app peak %ld KiB, without images %ld KiB, images delivered %.0f KiB: "
                "(peak - anchor) / delivered = %.2f (goal close to 1)\n",
        peak, anchor, double(delivered) / 1024, ratio);
}

BENCHMARK(BM_ShareOfAPagePastTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShareOfALargePage(benchmark::State& state)
{
    BenchDevice device;
    if (!device.ok()) {
        state.SkipWithError("the device did not start");
        return;
    }
    const fs::path pagePath = device.root() / "large.html", smallPath = device.root() / "small.html";
    std::size_t pageBytes = 0;
    {
        const std::string page = vellora::test::encyclopediaPage(50'000);
        std::ofstream(pagePath) << page;
        pageBytes = page.size();
    }
    // A spawned app starts with this process's peak: give the page's memory back and
    // start the peak afresh.
    malloc_trim(0);
    vellora::test::resetPeakMemory();
    std::ofstream(smallPath) << "<p>A <a href=\"/one\">small</a> page.</p>";
    ServerChild server([](LoopbackHttpServer&) {});
    if (server.site().empty()) {
        state.SkipWithError("the image server did not start");
        return;
    }

    long peak = 0, anchor = 0;
    for (auto _ : state) {
        anchor = sharePeakKiB(device.root(), smallPath, server.site() + "/small.html");
        peak = sharePeakKiB(device.root(), pagePath, server.site() + "/large.html");
    }
    if (peak < 0 || anchor < 0) {
        state.SkipWithError("a share failed");
        return;
    }
    const double pageKiB = double(pageBytes) / 1024;
    state.counters["peak_kib"] = double(peak);
    state.counters["small_page_kib"] = double(anchor);
    state.counters["page_kib"] = pageKiB;
    state.counters["ratio"] = double(peak) / pageKiB;
    std::printf("app peak %.1f MiB sharing a page of %.1f MB (50,000 links, 5,000 images): %.2fx the page "
                "(goal at most 4x); sharing a small page %.1f MiB, so the page adds %.2fx its size\n",
        double(peak) / 1024, double(pageBytes) / 1e6, double(peak) / pageKiB, double(anchor) / 1024,
        double(peak - anchor) / pageKiB);
}

BENCHMARK(BM_ShareOfALargePage)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
