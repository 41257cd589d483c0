// The cost of the plug-in's can-perform tests as the ActionMenu host runs them, the proof
// that building menus touches no file (every system call of a loop of menu builds is
// counted by a small ptrace tracer), and the time a settings change takes to reach 20
// running apps.
//
// Goals: a can-perform test under 200 ns and without a system call; no file system call
// while building menus; a change read by the last of 20 apps within 100 ms of the pane's
// write.

#include "platform/actionmenu/internal/ActionMenuHost.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/RunLoop.h"
#include "platform/preferences/PSListController.h"
#include "platform/uikit/UIMenuController.h"
#include "platform/uikit/UITextView.h"
#include "tests/support/ServingApp.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

using actionmenu::ActionMenuHost;
using objc::id;
using foundation::PlistValue;

namespace {

// One device for the whole run, with the plug-in loaded into this process by the host.
struct BenchDevice {
    vellora::TemporaryFolder folder { "vellora-bench" };
    std::filesystem::path root = folder.path();

    BenchDevice()
    {
        if (!folder)
            std::abort();
        device::DeviceRoot::setCurrent(root);
        if (!device::installDeviceRoot())
            std::abort();
        for (const auto& load : ActionMenuHost::loadPlugins()) {
            if (!load.error.empty()) {
                std::fprintf(stderr, "%s\n", load.error.c_str());
                std::abort();
            }
        }
    }
};

BenchDevice& benchDevice()
{
    static BenchDevice device;
    return device;
}

id menuSender()
{
    return uikit::UIMenuController::sharedMenuController();
}

void menuBuild(benchmark::State& state)
{
    benchDevice();
    auto view = uikit::UITextView::textViewWithSelectedText(u"a selection");
    id sender = menuSender();
    for (auto _ : state)
        benchmark::DoNotOptimize(ActionMenuHost::menuForResponder(view, sender));
}
BENCHMARK(menuBuild);

#if defined(__x86_64__)

// System calls that reach the file system.
const std::set<long> kFileSystemCalls = { SYS_open, SYS_openat, SYS_openat2, SYS_creat, SYS_stat, SYS_lstat,
    SYS_fstat, SYS_newfstatat, SYS_statx, SYS_access, SYS_faccessat, SYS_faccessat2, SYS_readlink,
    SYS_readlinkat, SYS_getdents64, SYS_read, SYS_pread64, SYS_readv, SYS_write, SYS_pwrite64, SYS_rename,
    SYS_renameat, SYS_renameat2, SYS_unlink, SYS_unlinkat, SYS_mkdir, SYS_mkdirat, SYS_truncate,
    SYS_ftruncate, SYS_fsync, SYS_fdatasync, SYS_mmap, SYS_close };

struct SyscallCount {
    long total = 0;
    long fileSystem = 0;
};

// Runs `work` in a traced child and counts the system calls it makes (the child's own
// exit left out). None when tracing is not allowed here.
std::optional<SyscallCount> countSystemCalls(const std::function<void()>& work)
{
    pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(3);
        raise(SIGSTOP);
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFSTOPPED(status)) {
        waitpid(child, &status, 0);
        return std::nullopt;
    }
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    SyscallCount count;
    bool entering = true;
    int pendingSignal = 0;
    while (true) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(long(pendingSignal))) != 0)
            break;
        pendingSignal = 0;
        if (waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pendingSignal = WSTOPSIG(status);
            continue;
        }
        if (entering) {
            user_regs_struct registers {};
            ptrace(PTRACE_GETREGS, child, nullptr, &registers);
            long number = long(registers.orig_rax);
            if (number != SYS_exit_group && number != SYS_exit) {
                ++count.total;
                count.fileSystem += kFileSystemCalls.count(number);
            }
        }
        entering = !entering;
    }
    return count;
}

void menuBuildSystemCalls(benchmark::State& state)
{
    benchDevice();
    auto view = uikit::UITextView::textViewWithSelectedText(u"a selection");
    id sender = menuSender();
    constexpr int kBuilds = 10000;
    std::optional<SyscallCount> count;
    for (auto _ : state) {
        count = countSystemCalls([&] {
            for (int i = 0; i < kBuilds; ++i)
                benchmark::DoNotOptimize(ActionMenuHost::menuForResponder(view, sender));
        });
    }
    if (!count) {
        state.SkipWithError("tracing is not allowed on this machine");
        return;
    }
    // The same tracer on work that does open a file, to show it sees such calls.
    auto check = countSystemCalls([] { std::fclose(std::fopen("/proc/self/status", "r")); });
    state.counters["tracerCheckFileSystemCalls"] = check ? double(check->fileSystem) : -1;
    state.counters["menuBuilds"] = kBuilds;
    state.counters["systemCalls"] = double(count->total);
    state.counters["fileSystemCalls"] = double(count->fileSystem);
}
BENCHMARK(menuBuildSystemCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

#endif

// The system calls of `calls` runs of `work`, per run: none while tracing is not allowed
// here (or off x86-64).
std::optional<double> systemCallsPerRun(const std::function<void()>& work, int calls)
{
#if defined(__x86_64__)
    auto count = countSystemCalls([&] {
        for (int i = 0; i < calls; ++i)
            work();
    });
    if (count)
        return double(count->total) / calls;
#endif
    return std::nullopt;
}

// Nanoseconds per run of `work`, the median of a few blocks.
double nanosecondsPerRun(const std::function<void()>& work)
{
    constexpr int kBlocks = 5;
    constexpr int kRunsPerBlock = 40000;
    std::vector<double> blocks;
    for (int block = 0; block < kBlocks; ++block) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRunsPerBlock; ++i)
            work();
        blocks.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count()
            / kRunsPerBlock);
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks[kBlocks / 2];
}

// One can-perform test as the host runs it while building a menu. Beside it, in the same
// run, its anchor: the responder's own `canPerformAction:withSender:` for `copy:`, the one
// message every row sends whatever it asks of the device. Figures: ns_per_call,
// anchor_ns, ratio_to_anchor, syscalls_per_call (goal: under 200 ns, no system call).
void canPerform(benchmark::State& state, const char* selectorName)
{
    benchDevice();
    auto view = uikit::UITextView::textViewWithSelectedText(u"a selection");
    objc::SEL selector = objc::sel_registerName(selectorName);
    objc::SEL canPerformAction = objc::sel_registerName("canPerformAction:withSender:");
    objc::SEL copy = objc::sel_registerName("copy:");
    id sender = menuSender();
    auto test = [&] { benchmark::DoNotOptimize(objc::msgSend<bool(id)>(view, selector, sender)); };
    auto anchor
        = [&] { benchmark::DoNotOptimize(objc::msgSend<bool(objc::SEL, id)>(view, canPerformAction, copy, sender)); };
    for (auto _ : state)
        test();

    double testNs = nanosecondsPerRun(test);
    double anchorNs = nanosecondsPerRun(anchor);
    state.counters["ns_per_call"] = testNs;
    state.counters["anchor_ns"] = anchorNs;
    state.counters["ratio_to_anchor"] = anchorNs > 0 ? testNs / anchorNs : 0;
    state.counters["syscalls_per_call"] = systemCallsPerRun(test, 10000).value_or(-1);
}

// Twitter, Facebook, SinaWeibo and TencentWeibo ask the social accounts; Mail and Message
// ask MessageUI; Notes and Reminders ask nothing of the device.
BENCHMARK_CAPTURE(canPerform, twitter, "canSendToTwitter:");
BENCHMARK_CAPTURE(canPerform, facebook, "canSendToFacebook:");
BENCHMARK_CAPTURE(canPerform, sinaWeibo, "canSendToSinaWeibo:");
BENCHMARK_CAPTURE(canPerform, tencentWeibo, "canSendToTencentWeibo:");
BENCHMARK_CAPTURE(canPerform, mail, "canSendToMail:");
BENCHMARK_CAPTURE(canPerform, message, "canSendToMessage:");
BENCHMARK_CAPTURE(canPerform, notes, "canSendToNotes:");
BENCHMARK_CAPTURE(canPerform, reminders, "canSendToReminders:");

// A settings change from the pane to 20 running apps: from the moment the pane starts its
// write until the last app's menu shows the change. All apps are asked at once, round
// after round, so one round costs about one menu build.
void settingChangeReaches20Apps(benchmark::State& state)
{
    auto& device = benchDevice();
    std::vector<std::unique_ptr<vellora::test::ServingApp>> apps;
    for (int i = 0; i < 20; ++i) {
        apps.push_back(vellora::test::ServingApp::start(device.root));
        if (!apps.back() || !apps.back()->command("menu --text ready")) {
            state.SkipWithError("an app did not start");
            return;
        }
    }

    objc::Class* cls = objc::objc_getClass("VelloraPrefsController");
    auto page = objc::alloc<preferences::PSListController>(cls);
    page->setBundlePath(device::DeviceRoot::resolve("/Library/ActionMenu/Plugins/Vellora.bundle"));
    auto specifiers = objc::msgSend<preferences::SpecifierList()>(page, objc::sel_registerName("specifiers"));
    foundation::Ref<preferences::PSSpecifier> twitter;
    for (const auto& specifier : specifiers) {
        if (const auto* key = specifier->stringPropertyForKey(u"key");
            key && *key == u"AMPluginEnabled-VLTwitter")
            twitter = specifier;
    }
    objc::SEL setPreferenceValue = objc::sel_registerName("setPreferenceValue:specifier:");

    bool enabled = true;
    int rounds = 0;
    for (auto _ : state) {
        enabled = !enabled;
        foundation::RunLoop::main().runPending(); // this process observes the notification too
        auto start = std::chrono::steady_clock::now();
        objc::msgSend<void(std::optional<PlistValue>, id)>(
            page, setPreferenceValue, PlistValue(enabled), twitter);
        std::vector<vellora::test::ServingApp*> waiting;
        for (auto& app : apps)
            waiting.push_back(app.get());
        while (!waiting.empty()) {
            ++rounds;
            for (auto* app : waiting)
                app->send("menu --text x");
            std::vector<vellora::test::ServingApp*> still;
            for (auto* app : waiting) {
                auto menu = app->receive();
                bool offers = menu && menu->find("sendToTwitter:") != std::string::npos;
                if (!menu) {
                    state.SkipWithError("an app stopped answering");
                    return;
                }
                if (offers != enabled)
                    still.push_back(app);
            }
            waiting = std::move(still);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["apps"] = double(apps.size());
    state.counters["roundsPerChange"] = double(rounds) / double(state.iterations());
}
BENCHMARK(settingChangeReaches20Apps)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
