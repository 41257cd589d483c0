// `vellora view [--port N] [--screenshot FILE.png]`: the phone in a web browser, live. A
// page on 127.0.0.1 draws the screen, the apps behind it and the person's hands; every
// change of the device reaches every open page within moments (server-sent events).
// With --screenshot, headless Chromium renders the screen once into FILE and the verb
// exits.

#include "platform/foundation/internal/LazyLibrary.h"
#include "tools/common/DeviceProcess.h"
#include "tools/vellora/Verb.h"
#include "tools/vellora/ViewRun.h"

#include <charconv>
#include <filesystem>

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;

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

// A screenshot is a file in a folder that is there: checked before anything starts, so
// Chromium is never asked for what it cannot write.
std::optional<std::string> screenshotProblem(const std::string& file)
{
    std::error_code error;
    const fs::path path = fs::absolute(file, error);
    if (fs::is_directory(path, error))
        return "--screenshot " + file + ": is a folder; give the file to write: --screenshot FILE.png";
    const fs::path folder = path.parent_path();
    if (!fs::is_directory(folder, error))
        return "--screenshot " + file + ": the folder " + folder.string() + " does not exist";
    return std::nullopt;
}

// The page sits beside the library folder: a library in /opt/x/lib gives
// /opt/x/share/vellora/view.
fs::path pageFolder()
{
    return device::libraryDirectory().parent_path() / "share" / "vellora" / "view";
}

int view(const Invocation& invocation)
{
    ViewWords words;
    if (auto problem = parseWords(invocation.args, words))
        return badUsage(*problem);
    if (words.screenshot)
        if (auto problem = screenshotProblem(*words.screenshot))
            return badUsage(*problem);
    if (!fs::exists(pageFolder() / "index.html"))
        return deviceFailure("the view's page is missing: " + pageFolder().string());
    if (int failed = invocation.ready(); failed != kOk)
        return failed;

    static foundation::LazyLibrary s_library((device::libraryDirectory() / "VelloraView.so").string());
    decltype(&vellora_runView) run = nullptr;
    if (!s_library.resolve(run, "vellora_runView"))
        return deviceFailure("the view cannot start: " + s_library.error());
    ViewOptions options { words.port, words.screenshot, invocation.json, pageFolder() };
    return run(options);
}

// The usage text needs its run of spaces: printUsage() splits syntax from description at the first
// double space.
const Verb s_view(
    "view", "view [--port N] [--screenshot FILE.png]   the phone live in a web browser, on 127.0.0.1", &view);

} // namespace

} // namespace vellora::cli
