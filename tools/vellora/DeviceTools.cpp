#include "tools/vellora/DeviceTools.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/OwnedFiles.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/PollBackoff.h"
#include "tools/vellora/StopSignals.h"
#include "tools/vellora/Verb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;

constexpr int kEventsFd = 3;

fs::path pidFileOf(pid_t pid)
{
    return device::DeviceRoot::resolve(device::paths::runDirectory)
        / ("tool-" + std::to_string(pid) + ".pid");
}

// The pid file names the tool, so that a pid taken over by another program is left alone.
void writePidFile(pid_t pid, const std::string& tool)
{
    if (!device::makePrivateFolders(pidFileOf(pid).parent_path()))
        return;
    auto opened = device::openPrivateFile(pidFileOf(pid), O_WRONLY | O_CREAT | O_TRUNC, "write a pid file");
    if (!opened)
        return;
    const std::string line = tool + "\n";
    [[maybe_unused]] auto written = ::write(*opened, line.data(), line.size());
    ::close(*opened);
}

// Whether `pid` runs `tool`: a process that has ended and waits to be reaped (an app whose
// vellora was killed, under a parent that reaps late) runs nothing.
bool runsTool(pid_t pid, const std::string& tool)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
        return false;
    return line.substr(open + 1, close - open - 1) == tool && line[close + 2] != 'Z';
}

// A read can end in the middle of a line, so `pending` carries the unfinished tail over: after
// `{"a":1}`, a newline and `{"b"`, one event goes out and `{"b"` waits for the next read. Text
// that does not parse gives a discarded value instead of an exception, and the object test drops
// it.
void readEvents(int fd, const DeviceTools::EventHandler& events)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        pending.append(buffer, std::size_t(count));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (line.is_object())
                events(line);
        }
    }
}

// Waits until `pid` has ended, leaving it to be reaped: until then a signal passed on
// cannot reach another process that took its number.
void waitUnreaped(pid_t pid)
{
    siginfo_t info {};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }
}

} // namespace

int DeviceTools::run(const std::string& tool, const std::vector<std::string>& words,
    const EventHandler& events, const StartHandler& started)
{
    // The child shows its own name in ps; its messages still carry ours.
    std::vector<std::string> argv = { tool, "--root", device::DeviceRoot::current().string() };
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess::Options options;
    options.environment = { "VELLORA_MESSAGE_NAME=vellora" };
    int pipe[2] = { -1, -1 };
    if (events) {
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return deviceFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
        options.descriptors.push_back({ pipe[1], kEventsFd });
        options.environment.push_back("VELLORA_FETCH_EVENTS_FD=" + std::to_string(kEventsFd));
    } else {
        // An events descriptor of our own caller is not the child's.
        options.environment.push_back("VELLORA_FETCH_EVENTS_FD");
    }

    // The child ends with us, should we end without passing a signal on (KILL).
    options.environment.push_back("VELLORA_TOOL_PARENT=" + std::to_string(::getpid()));

    // A stop asked for before the child runs: it never starts.
    StopSignals::watch();
    if (int signal = StopSignals::received()) {
        if (pipe[0] >= 0) {
            ::close(pipe[0]);
            ::close(pipe[1]);
        }
        return 128 + signal;
    }
    std::string path = device::toolPath(tool).string();
    auto child = ChildProcess::spawn(path, argv, options);
    if (pipe[1] >= 0)
        ::close(pipe[1]);
    if (!child) {
        if (pipe[0] >= 0)
            ::close(pipe[0]);
        return deviceFailure(child.error().message);
    }
    StopSignals::forwardTo(child->pid());
    writePidFile(child->pid(), tool);
    if (started)
        started(child->pid());
    if (events) {
        readEvents(pipe[0], events);
        ::close(pipe[0]);
    }
    pid_t pid = child->pid();
    waitUnreaped(pid);
    // Reaped, its pid may name another process: no signal goes there.
    StopSignals::forwardTo(0);
    int status = child->wait();
    std::error_code ignored;
    fs::remove(pidFileOf(pid), ignored);
    if (int signal = StopSignals::received())
        return 128 + signal;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL)
        return deviceFailure("the " + tool + " process was stopped (device stop)");
    return deviceFailure("the " + tool + " process ended by signal " + std::to_string(WTERMSIG(status)));
}

int DeviceTools::stopAll()
{
    std::vector<pid_t> running;
    std::error_code error;
    fs::path directory = device::DeviceRoot::resolve(device::paths::runDirectory);
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("tool-") || !name.ends_with(".pid"))
            continue;
        pid_t pid = std::atoi(name.substr(5).c_str());
        std::string tool;
        std::getline(std::ifstream(entry.path()) >> std::ws, tool);
        if (pid > 0 && runsTool(pid, tool) && ::kill(pid, SIGTERM) == 0)
            running.push_back(pid);
        else
            fs::remove(entry.path(), error);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (pid_t pid : running) {
        PollBackoff backoff(std::chrono::milliseconds(20));
        while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            backoff.pause();
        if (::kill(pid, 0) == 0)
            ::kill(pid, SIGKILL);
    }
    return int(running.size());
}

} // namespace vellora::cli
