// What a process of the device costs before it does anything of its own, and what a whole
// share costs on top:
//
// - an `app` start (`app menu --text …`: load the platform, the host loads the plug-in,
//   one menu is built), the floor of every share and menu, beside an empty C program
//   started the same way (the anchor): goal at most 5x;
// - the libraries an `app` has loaded when it starts its first fetch (sharing a page
//   with one image served on loopback; counted from the dynamic loader's own report),
//   and after it: goal at most 20 before;
// - `vellora share Twitter --text …`, the whole process, beside the `app` start measured
//   in the same rounds: goal at most 1.5x.
//
// - and, to tell where a share's time goes, the two parts of it: the `app` that shares
//   (`app share Twitter --text …`, what vellora starts) and vellora's own start
//   (`vellora --version`: its libraries and initialisers, no device work); the share less
//   its app is what vellora adds (its start, the ready check of the root, springboard's
//   answer, waiting for the app);
// - and `vellora share` on a device whose springboard is stopped, as the first share after
//   `device stop` is: springboard's start and vellora's wait for its answer included.
//
// The processes are started in turn, round after round, so a busy machine weighs on all alike;
// the figures are medians of wall time, with the CPU time (user + system) of the process.
//
//   [VELLORA_BUILD_DIR=BUILD] startup_bench [ROUNDS]

#include "tools/common/ChildProcess.h"
#include "tools/common/LoopbackHttpServer.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The build measured: this one, or another one named by $VELLORA_BUILD_DIR (to set two
// builds side by side).
fs::path binFolder()
{
    const char* other = std::getenv("VELLORA_BUILD_DIR");
    return fs::path(other && *other ? other : VELLORA_BUILD_DIR) / "bin";
}

struct Run {
    double wallMs = 0;
    double cpuMs = 0;
};

// Starts `argv` with its output thrown away and `extraEnvironment` added; nullopt when it
// could not start or did not exit with 0.
std::optional<Run> timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {})
{
    vellora::ChildProcess::Options options;
    options.environment = extraEnvironment;
    options.nullInput = options.nullOutput = true;
    auto start = Clock::now();
    auto child = vellora::ChildProcess::spawn(argv[0], argv, options);
    if (!child)
        return std::nullopt;
    rusage usage {};
    int status = child->wait(&usage);
    Run run;
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Series {
    std::vector<double> wall;
    std::vector<double> cpu;
    void add(const Run& run)
    {
        wall.push_back(run.wallMs);
        cpu.push_back(run.cpuMs);
    }
};

// The objects the dynamic loader mapped, in order, from its LD_DEBUG=files report: one
// "generating link map" line each (the program itself and the vDSO are not among them).
std::vector<std::string> loadedObjects(const fs::path& report)
{
    std::vector<std::string> objects;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        auto file = line.find("file=");
        if (file == std::string::npos || line.find("generating link map") == std::string::npos)
            continue;
        auto end = line.find_first_of(" ;[", file + 5);
        objects.push_back(line.substr(file + 5, end - file - 5));
    }
    return objects;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    const fs::path kBin = binFolder();
    vellora::TemporaryFolder temporary("vellora-startup");
    if (!temporary)
        return 1;
    const fs::path folder = temporary.path();
    const std::string root = (folder / "device").string();
    const std::string app = (kBin / "app").string();
    const std::string vellora = (kBin / "vellora").string();
    const std::string empty = (kBin / "empty_program").string();
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        (void)timedRun({ vellora, "--root", root, "device", "stop" });
        return 1;
    };
    if (!timedRun({ vellora, "--root", root, "device", "start" }))
        return fail("vellora device start failed");

    // The libraries of an app that shares a page with one image: the fetch of the image
    // is its first.
    vellora::LoopbackHttpServer server;
    server.serve("/image.png", { 200, "image/png", std::string(64, 'x') });
    const fs::path page = folder / "page.html";
    std::ofstream(page) << "<html><body><p>A page.</p><img src=\"" << server.url("/image.png")
                        << "\"></body></html>\n";
    const fs::path report = folder / "loader";
    auto shared = timedRun({ app, "--root", root, "share", "Twitter", "--web", page.string(), "--page-url",
                               server.url("/page.html") },
        { "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + report.string() });
    std::vector<std::string> objects;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("loader"))
            objects = loadedObjects(entry.path());
    }
    auto fetchObject = std::find_if(objects.begin(), objects.end(),
        [](const std::string& object) { return object.find("libplatform-fetch") != std::string::npos; });
    if (!shared || objects.empty() || server.requests().empty())
        return fail("the app's share of a page with an image did not fetch it");
    // Without a fetch object of its own, everything the process maps is mapped at start.
    long before = fetchObject - objects.begin();

    Series emptyRuns, appRuns, shareRuns, appShareRuns, velloraRuns;
    const std::vector<std::string> appMenu = { app, "--root", root, "menu", "--text", "hello" };
    const std::vector<std::string> share = { vellora, "--root", root, "share", "Twitter", "--text", "hello" };
    const std::vector<std::string> appShare = { app, "--root", root, "share", "Twitter", "--text", "hello" };
    const std::vector<std::string> velloraStart = { vellora, "--version" };
    for (int round = 0; round < rounds; ++round) {
        auto e = timedRun({ empty });
        auto a = timedRun(appMenu);
        auto s = timedRun(share);
        auto as = timedRun(appShare);
        auto v = timedRun(velloraStart);
        if (!e || !a || !s || !as || !v)
            return fail("a process of the round failed");
        emptyRuns.add(*e);
        appRuns.add(*a);
        shareRuns.add(*s);
        appShareRuns.add(*as);
        velloraRuns.add(*v);
    }
    Series coldShareRuns;
    for (int round = 0; round < std::max(3, rounds / 3); ++round) {
        if (!timedRun({ vellora, "--root", root, "device", "stop" }))
            return fail("vellora device stop failed");
        auto s = timedRun(share);
        if (!s)
            return fail("a share on a stopped device failed");
        coldShareRuns.add(*s);
    }
    (void)timedRun({ vellora, "--root", root, "tap", "cancel" });
    (void)timedRun({ vellora, "--root", root, "device", "stop" });

    double emptyMs = median(emptyRuns.wall);
    double appMs = median(appRuns.wall);
    double shareMs = median(shareRuns.wall);
    auto ratio = [](double value, double anchor) { return anchor > 0 ? value / anchor : 0; };
    double emptyCpu = median(emptyRuns.cpu);
    double appCpu = median(appRuns.cpu);
    double shareCpu = median(shareRuns.cpu);
    std::printf("Process start-up, %d rounds (medians; wall, and CPU = user + system)\n", rounds);
    std::printf("  empty C program                  %7.2f ms wall %7.2f ms CPU   (anchor)\n", emptyMs, emptyCpu);
    std::printf("  app menu --text                  %7.2f ms wall %7.2f ms CPU   %5.2fx (CPU %5.2fx) the empty"
                " program (goal: at most 5x)\n",
        appMs, appCpu, ratio(appMs, emptyMs), ratio(appCpu, emptyCpu));
    std::printf("  vellora share Twitter --text     %7.2f ms wall %7.2f ms CPU   %5.2fx (CPU %5.2fx) the app"
                " start (goal: at most 1.5x)\n",
        shareMs, shareCpu, ratio(shareMs, appMs), ratio(shareCpu, appCpu));
    double appShareMs = median(appShareRuns.wall), appShareCpu = median(appShareRuns.cpu);
    double velloraMs = median(velloraRuns.wall), velloraCpu = median(velloraRuns.cpu);
    std::printf("Where the share goes:\n");
    std::printf("  app share Twitter --text         %7.2f ms wall %7.2f ms CPU   %5.2fx (CPU %5.2fx) the app start\n",
        appShareMs, appShareCpu, ratio(appShareMs, appMs), ratio(appShareCpu, appCpu));
    std::printf("  vellora --version (its start)    %7.2f ms wall %7.2f ms CPU   %5.2fx (CPU %5.2fx) the app start\n",
        velloraMs, velloraCpu, ratio(velloraMs, appMs), ratio(velloraCpu, appCpu));
    std::printf("  vellora's part (share - app share) %5.2f ms wall %7.2f ms CPU\n", shareMs - appShareMs,
        shareCpu - appShareCpu);
    double coldShareMs = median(coldShareRuns.wall), coldShareCpu = median(coldShareRuns.cpu);
    std::printf("  vellora share, springboard stopped %5.2f ms wall %7.2f ms CPU   %5.2fx the app start"
                " (springboard's start included)\n",
        coldShareMs, coldShareCpu, ratio(coldShareMs, appMs));
    std::printf("  libraries loaded before the first fetch: %ld (goal: at most 20); %zu after it\n", before,
        objects.size());
    return 0;
}
