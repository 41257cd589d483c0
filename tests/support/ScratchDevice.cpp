#include "tests/support/ScratchDevice.h"

#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/PlistIO.h"
#include "platform/objc/ImageLoader.h"
#include "tools/common/DeviceProcess.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellora::test {

ScratchDevice::ScratchDevice()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vellora-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed";
    m_root = pattern;
    device::DeviceRoot::setCurrent(m_root);
    auto installed = device::installDeviceRoot();
    if (!installed)
        ADD_FAILURE() << "installDeviceRoot: " << installed.error().message;
    device::DeviceFacts::reload();
}

ScratchDevice::~ScratchDevice()
{
    std::error_code error;
    std::filesystem::remove_all(m_root, error);
}

std::filesystem::path ScratchDevice::resolve(std::string_view phonePath) const
{
    return device::DeviceRoot::resolve(phonePath);
}

void ScratchDevice::setFact(const std::string& key, const std::string& value) const
{
    auto set = device::DeviceFacts::set(key, value);
    if (!set)
        ADD_FAILURE() << "device fact " << key << "=" << value << ": " << set.error().message;
    device::DeviceFacts::reload();
}

std::filesystem::path ScratchDevice::settingsFile() const
{
    return resolve("/var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist");
}

void ScratchDevice::writeSettings(const foundation::PlistValue& settings) const
{
    auto written = foundation::writePlistFileAtomically(settingsFile(), settings);
    if (!written)
        ADD_FAILURE() << "writing the settings file: " << written.error().message;
}

foundation::PlistValue ScratchDevice::readSettings() const
{
    auto read = foundation::readPlistFile(settingsFile());
    if (!read) {
        ADD_FAILURE() << "reading the settings file: " << read.error().message;
        return {};
    }
    return std::move(read).value();
}

void ScratchDevice::writeSettingsTable(const std::string& language, const std::string& table,
    const std::vector<std::pair<std::string, std::string>>& entries) const
{
    foundation::PlistValue strings;
    for (const auto& [key, value] : entries)
        strings.setObjectForKey(foundation::NSString::fromUTF8(key), foundation::NSString::fromUTF8(value));
    auto path = resolve("/Applications/Preferences.app") / (language + ".lproj") / (table + ".strings");
    std::filesystem::create_directories(path.parent_path());
    auto written = foundation::writePlistFileAtomically(path, strings);
    if (!written)
        ADD_FAILURE() << "writing " << path << ": " << written.error().message;
}

void loadPluginIntoThisProcess()
{
    static bool loaded = [] {
        auto bundle = device::DeviceRoot::resolve("/Library/ActionMenu/Plugins/Vellora.bundle");
        auto result = objc::objc_loadImage(bundle / "Vellora");
        if (!result)
            ADD_FAILURE() << "loading the plug-in: " << result.error().message;
        return bool(result);
    }();
    (void)loaded;
}

namespace {

// Reads both pipes to their ends while feeding `input`.
void pump(int inFd, const std::string& input, int outFd, int errFd, ToolRun& run)
{
    std::size_t written = 0;
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 }, { inFd, POLLOUT, 0 } };
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? outFd : errFd;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t count = read(fd, buffer, sizeof buffer);
            if (count <= 0) {
                close(fd);
                fd = -1;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, std::size_t(count));
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t count = write(inFd, input.data() + written, input.size() - written);
            if (count > 0)
                written += std::size_t(count);
            if (count <= 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
}

} // namespace

ToolRun runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input)
{
    signal(SIGPIPE, SIG_IGN); // a tool that exits early must not take the test with it
    ToolRun run;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::string path = device::toolPath(tool).string();
    std::vector<std::string> words = { path };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << path;
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return run;
    }
    pump(in[1], input, out[0], err[0], run);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace vellora::test
