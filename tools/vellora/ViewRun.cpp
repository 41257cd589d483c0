#include "tools/vellora/ViewRun.h"

#include "platform/foundation/RunLoop.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/LoopbackHttpServer.h"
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

// The sample site the front app shows, the tour's harbour pages and their images: written
// to `folder` (the app's web view reads the page from there) and served by a server of its
// own, apart from the view's (it holds nothing of the person's, and the app fetches its
// pictures without the view's cookie). Its pages are shown only in the view's frames.
std::unique_ptr<LoopbackHttpServer> serveSampleSite(const fs::path& folder, const std::string& viewOrigin)
{
    DemoSite site = DemoSite::harbour();
    for (auto& [path, file] : site.files) {
        fs::path target = folder / path.substr(1);
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        std::ofstream(target, std::ios::binary) << file.body;
        if (path.ends_with(".html"))
            file.headers["Content-Security-Policy"]
                = "default-src 'none'; img-src 'self'; style-src "
                  "'unsafe-inline'; sandbox; base-uri 'none'; form-action "
                  "'none'; frame-ancestors "
                + viewOrigin;
        file.headers["X-Content-Type-Options"] = "nosniff";
    }
    return std::make_unique<LoopbackHttpServer>(site.files);
}

// Chromium is handed a page of this folder that sends it on to `address`: on its command
// line, which every user of the machine can read, the key would be anyone's.
int runChromium(const std::string& address, const fs::path& file)
{
    TemporaryFolder profile("vellora-chromium");
    fs::path start = profile / "start.html";
    std::ofstream(start) << "<!DOCTYPE html><meta http-equiv=\"refresh\" content=\"0; url=" << address
                         << "\">";
    std::vector<std::string> argv = { kChromium, "--headless", "--disable-gpu", "--hide-scrollbars",
        "--no-first-run", "--no-default-browser-check", "--disable-extensions", "--mute-audio",
        "--user-data-dir=" + profile.path().string(), "--window-size=1360,940", "--virtual-time-budget=4000",
        "--screenshot=" + fs::absolute(file).string(), "file://" + start.string() };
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

extern "C" __attribute__((visibility("default"))) int vellora_runView(
    const vellora::cli::ViewOptions& options)
{
    using namespace vellora::cli;
    ViewServer server;
    std::string problem;
    if (!server.bind(options.port, problem))
        return deviceFailure(problem);
    vellora::TemporaryFolder samples("vellora-view");
    auto sampleSite = serveSampleSite(samples.path(), server.origin());
    if (!sampleSite->listening())
        return deviceFailure("the sample site cannot be served: " + sampleSite->error());
    std::string sampleOrigin = sampleSite->url("");
    ViewDevice device(samples.path(), sampleOrigin);
    server.start(device, options.pageFolder, sampleOrigin);
    device.watch();

    int status = kOk;
    if (options.screenshot) {
        status = runChromium(server.address() + "&still", *options.screenshot);
        if (status == kOk && !options.json)
            std::cout << "screenshot: " << *options.screenshot << '\n';
    } else {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            s_stopWrite = pipe[1];
            std::signal(SIGINT, onSignal);
            std::signal(SIGTERM, onSignal);
            foundation::RunLoop::main().addFdSource(pipe[0], [] { foundation::RunLoop::main().stop(); });
        }
        // The one place the key is written: whoever reads it opens the view.
        if (options.json)
            std::cout << nlohmann::json { { "url", server.address() }, { "site", sampleOrigin } }.dump()
                      << std::endl;
        else
            std::cout << "Vellora view: " << server.address()
                      << "  (open it in your browser; Ctrl-C stops it)" << std::endl;
        foundation::RunLoop::main().run();
    }
    server.stop();
    return status;
}
