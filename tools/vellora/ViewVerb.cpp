// `vellora view [--port N] [--screenshot FILE.png]`: the phone in a web browser, live. A
// page on 127.0.0.1 draws the screen, the apps behind it and the person's hands; every
// change of the device reaches every open page within moments (server-sent events).
// With --screenshot, headless Chromium renders the screen once into FILE and the verb
// exits.

#include "platform/foundation/RunLoop.h"
#include "tools/common/DeviceProcess.h"
#include "tools/vellora/DemoSite.h"
#include "tools/vellora/Verb.h"
#include "tools/vellora/ViewDevice.h"
#include "tools/vellora/ViewServer.h"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the `view` verb from argument parsing to clean-up. view() checks the words and the page,
// binds the server, writes the sample site, then hands a ViewDevice to the server. From there it
// either waits for one headless Chromium run or sits in the main run loop until SIGINT or SIGTERM.
// Both ways end in the same shutdown, and the status returned is the verb's result.
extern char** environ;

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

// The defaults stand for a plain `view`: port 0 lets bind() pick a free port, and an unset
// screenshot selects the live mode.
struct ViewWords {
    int port = 0;
    std::optional<std::string> screenshot;
};

// Returns the problem as text, or nullopt once `words` is filled. An option standing last has no
// value, so a bare `--port` falls through to the final message.
std::optional<std::string> parseWords(const std::vector<std::string>& args, ViewWords& words)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        bool hasValue = i + 1 < args.size();
        if (word == "--port" && hasValue) {
            const std::string& value = args[++i];
            // Parsing must consume the whole value: "80x" stops at the x and is refused, and
            // "70000" parses but fails the range check.
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), words.port);
            if (error != std::errc() || end != value.data() + value.size() || words.port < 0
                || words.port > 65535)
                return "--port takes a port number, 0 to 65535 (0: any free port), not \"" + value + "\"";
        } else if (word == "--screenshot" && hasValue) {
            words.screenshot = args[++i];
        } else if (word == "--host" || word == "--bind" || word == "--address"
            || word.starts_with("--host=")) {
            return "the view serves 127.0.0.1 only: it shows what any web page put in a selection and drives "
                   "the phone, so no other address can be given";
        } else {
            return "view takes --port N and --screenshot FILE.png, not \"" + word + "\"";
        }
    }
    return std::nullopt;
}

// The sample site the front app shows: the tour's harbour pages and their images.
fs::path writeSampleSite()
{
    char pattern[] = "/tmp/vellora-view-XXXXXX";
    fs::path folder = ::mkdtemp(pattern) ? fs::path(pattern) : fs::temp_directory_path();
    DemoSite site = DemoSite::harbour();
    for (const auto& [path, file] : site.files) {
        // Dropping the leading slash matters: joining a folder with an absolute path yields just
        // that path, so "/a/b.png" would land outside the folder.
        fs::path target = folder / path.substr(1);
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        std::ofstream(target, std::ios::binary) << file.body;
    }
    return folder;
}

// The page sits beside the library folder: a library in /opt/x/lib gives
// /opt/x/share/vellora/view.
fs::path pageFolder()
{
    return device::libraryDirectory().parent_path() / "share" / "vellora" / "view";
}

int runChromium(const std::string& url, const fs::path& file)
{
    char pattern[] = "/tmp/vellora-chromium-XXXXXX";
    std::string profile = ::mkdtemp(pattern) ? pattern : "/tmp";
    std::vector<std::string> argv = { kChromium, "--headless", "--disable-gpu", "--hide-scrollbars",
        "--no-first-run", "--no-default-browser-check", "--disable-extensions", "--mute-audio",
        "--user-data-dir=" + profile, "--window-size=1360,940", "--virtual-time-budget=4000",
        "--screenshot=" + fs::absolute(file).string(), url };
    // Chromium's own sandbox refuses to run as root.
    if (::geteuid() == 0)
        argv.insert(argv.begin() + 1, "--no-sandbox");
    // These pointers reach into argv's strings, so argv must be complete before this point; a
    // later insert could leave them dangling.
    std::vector<char*> pointers;
    for (auto& word : argv)
        pointers.push_back(word.data());
    // posix_spawn finds the end of the arguments by this null.
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Chromium's own output is discarded, which keeps the verb's stdout to its own lines.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, kChromium, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A signal can interrupt waitpid, so EINTR means wait again.
    if (spawned == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    std::error_code error;
    fs::remove_all(profile, error);
    if (spawned != 0)
        return deviceFailure(std::string("cannot run ") + kChromium + " (scripts/install-deps installs it)");
    // WEXITSTATUS means something only after a normal exit, hence the order of the tests.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(file))
        return deviceFailure("chromium made no screenshot " + file.string());
    return kOk;
}

// A signal stops the loop through a pipe the loop watches.
int s_stopWrite = -1;

// Only write() is called here because it is async-signal-safe; stopping the loop is left to the
// pipe's callback.
void onSignal(int)
{
    char byte = 1;
    [[maybe_unused]] auto written = ::write(s_stopWrite, &byte, 1);
}

int view(const Invocation& invocation)
{
    ViewWords words;
    if (auto problem = parseWords(invocation.args, words))
        return badUsage(*problem);
    // Usage and page are checked before ready(), so those errors return without it.
    if (!fs::exists(pageFolder() / "index.html"))
        return deviceFailure("the view's page is missing: " + pageFolder().string());
    if (int failed = invocation.ready(); failed != kOk)
        return failed;

    ViewServer server;
    std::string problem;
    if (!server.bind(words.port, problem))
        return deviceFailure(problem);
    fs::path samples = writeSampleSite();
    // The origin holds the bound port, so this must follow bind().
    ViewDevice device(samples, server.origin());
    server.start(device, pageFolder(), samples);
    device.watch();

    int status = kOk;
    if (words.screenshot) {
        // This blocks until Chromium exits; the server answers it meanwhile from its own thread.
        status = runChromium(server.origin() + "/?still", *words.screenshot);
        if (status == kOk && !invocation.json)
            std::cout << "screenshot: " << *words.screenshot << '\n';
    } else {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            // Set before the handlers are installed, since a signal may arrive at once.
            s_stopWrite = pipe[1];
            std::signal(SIGINT, onSignal);
            std::signal(SIGTERM, onSignal);
            foundation::RunLoop::main().addFdSource(pipe[0], [] { foundation::RunLoop::main().stop(); });
        }
        // std::endl flushes, so a program reading the URL through a pipe gets it before run()
        // blocks.
        if (invocation.json)
            std::cout << nlohmann::json { { "url", server.origin() + "/" } }.dump() << std::endl;
        else
            std::cout << "Vellora view: " << server.origin() << "/  (Ctrl-C stops it)" << std::endl;
        foundation::RunLoop::main().run();
    }
    // `device` is destroyed before `server`, being declared later, so serving must end here first.
    server.stop();
    std::error_code error;
    fs::remove_all(samples, error);
    return status;
}

// The usage text needs its run of spaces: printUsage() splits syntax from description at the first
// double space.
const Verb s_view(
    "view", "view [--port N] [--screenshot FILE.png]   the phone live in a web browser, on 127.0.0.1", &view);

} // namespace

} // namespace vellora::cli
