/*
 * Runs the view from start to end: binds the server, writes the sample pages to a temporary
 * folder, hands the device to the server and starts the device's watch. Then either a headless
 * Chromium takes one screenshot, or the main run loop turns until SIGINT or SIGTERM arrives. The
 * order matters: the device needs the bound server's address, and the server must stop while the
 * device still exists.
 */
#include "tools/vellora/ViewRun.h"

#include "platform/foundation/RunLoop.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/TemporaryFolder.h"
#include "tools/vellora/DemoSite.h"
#include "tools/vellora/Verb.h"
#include "tools/vellora/ViewDevice.h"
#include "tools/vellora/ViewServer.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

// The sample site the front app shows: the tour's harbour pages and their images.
void writeSampleSite(const fs::path& folder)
{
    DemoSite site = DemoSite::harbour();
    for (const auto& [path, file] : site.files) {
        // The leading slash has to go: joining an absolute path such as /harbour/a.html to the
        // folder would drop the folder and write at the root.
        fs::path target = folder / path.substr(1);
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        std::ofstream(target, std::ios::binary) << file.body;
    }
}

int runChromium(const std::string& url, const fs::path& file)
{
    TemporaryFolder profile("vellora-chromium");
    std::vector<std::string> argv = { kChromium, "--headless", "--disable-gpu", "--hide-scrollbars",
        "--no-first-run", "--no-default-browser-check", "--disable-extensions", "--mute-audio",
        "--user-data-dir=" + profile.path().string(), "--window-size=1360,940", "--virtual-time-budget=4000",
        "--screenshot=" + fs::absolute(file).string(), url };
    // Chromium's own sandbox refuses to run as root.
    if (::geteuid() == 0)
        argv.insert(argv.begin() + 1, "--no-sandbox");
    ChildProcess::Options options;
    options.nullInput = true;
    options.nullOutput = true;
    auto chromium = ChildProcess::spawn(kChromium, argv, options);
    if (!chromium)
        return deviceFailure(std::string("cannot run ") + kChromium + " (scripts/install-deps installs it)");
    if (chromium->wait() != 0 || !fs::exists(file))
        return deviceFailure("chromium made no screenshot " + file.string());
    return kOk;
}

// A signal stops the loop through a pipe the loop watches.
int s_stopWrite = -1;

void onSignal(int)
{
    // A handler may call only async-signal-safe functions, which write() is; the byte's value does
    // not matter, only that the pipe becomes readable.
    char byte = 1;
    [[maybe_unused]] auto written = ::write(s_stopWrite, &byte, 1);
}

} // namespace

} // namespace vellora::cli

extern "C" __attribute__((visibility("default"))) int vellora_runView(const vellora::cli::ViewOptions& options)
{
    using namespace vellora::cli;
    ViewServer server;
    std::string problem;
    if (!server.bind(options.port, problem))
        return deviceFailure(problem);
    vellora::TemporaryFolder samples("vellora-view");
    writeSampleSite(samples.path());
    ViewDevice device(samples.path(), server.origin());
    server.start(device, options.pageFolder, samples.path());
    device.watch();

    int status = kOk;
    if (options.screenshot) {
        status = runChromium(server.origin() + "/?still", *options.screenshot);
        if (status == kOk && !options.json)
            std::cout << "screenshot: " << *options.screenshot << '\n';
    } else {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            // Set before the handlers are installed, so that a signal cannot find the descriptor
            // still at -1.
            s_stopWrite = pipe[1];
            std::signal(SIGINT, onSignal);
            std::signal(SIGTERM, onSignal);
            foundation::RunLoop::main().addFdSource(pipe[0], [] { foundation::RunLoop::main().stop(); });
        }
        // endl flushes, so a program reading this through a pipe has the address before the loop
        // blocks.
        if (options.json)
            std::cout << nlohmann::json { { "url", server.origin() + "/" } }.dump() << std::endl;
        else
            std::cout << "Vellora view: " << server.origin() << "/  (Ctrl-C stops it)" << std::endl;
        foundation::RunLoop::main().run();
    }
    // The handlers hold a pointer to the device, which as the later local is destroyed before the
    // server; the server's thread must have ended by then.
    server.stop();
    return status;
}
