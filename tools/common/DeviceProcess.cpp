#include "tools/common/DeviceProcess.h"

#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/PollBackoff.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace device {

using foundation::Error;
using foundation::ErrorOr;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "/private/var/vellora/device-root";
constexpr std::string_view kLogDirectory = "/private/var/log";
constexpr std::string_view kHostSettingsDirectory = "/var/mobile/Library/Preferences";
constexpr std::string_view kBundle = "/Library/ActionMenu/Plugins/Vellora.bundle";

// What a device root may hold before it is installed; anything else means the folder
// belongs to someone else.
const std::vector<std::string> s_rootEntries = { "Applications", "Library", "private", "var" };

constexpr auto kStartTimeout = std::chrono::seconds(30);
// springboard finishes the requests it has accepted before it ends, within 8 s.
constexpr auto kQuitGrace = std::chrono::seconds(10);
constexpr auto kTermGrace = std::chrono::seconds(2);
// The longest pause between two checks of a springboard that starts or stops.
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

// --- Finding the build ------------------------------------------------------------

fs::path buildDirectory()
{
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error && fs::exists(exe.parent_path().parent_path() / "lib", error))
        return exe.parent_path().parent_path();
    if (const char* dir = std::getenv("VELLORA_BUILD_DIR"); dir && *dir)
        return dir;
    return error ? fs::path(".") : exe.parent_path().parent_path();
}

// The deliverables a device gets: the ones built for the device, or in the tests' build of
// this file the tests' copies, which keep their functions visible to dlsym.
fs::path deliverableDirectory()
{
#ifdef VELLORA_TESTS_DELIVERABLES
    return libraryDirectory() / "testing";
#else
    return libraryDirectory();
#endif
}

fs::path resourceDirectory()
{
    return libraryDirectory().parent_path() / "share" / "vellora";
}

// --- Installing -------------------------------------------------------------------

ErrorOr<void> makeFolder(const fs::path& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        return Error { "cannot create " + path.string() + ": " + error.message() };
    return {};
}

// Copies `from` over `to` unless `to` already has its size and time: one stat of each
// when nothing changed, as on every run of a verb. The copy goes to a temporary file
// renamed into place: a process that has the old library mapped keeps it.
ErrorOr<void> copyIfChanged(const fs::path& from, const fs::path& to)
{
    struct stat source {}, target {};
    if (::stat(from.c_str(), &source) != 0)
        return Error { "cannot read " + from.string() + ": " + std::strerror(errno) };
    if (::stat(to.c_str(), &target) == 0 && S_ISREG(target.st_mode) && target.st_size == source.st_size
        && target.st_mtim.tv_sec == source.st_mtim.tv_sec && target.st_mtim.tv_nsec == source.st_mtim.tv_nsec)
        return {};
    std::error_code error, ignored;
    fs::path temporary = to;
    temporary += ".installing-" + std::to_string(::getpid());
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
    if (!error) {
        const timespec times[2] = { { 0, UTIME_OMIT }, source.st_mtim };
        if (::utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0)
            error = std::error_code(errno, std::generic_category());
    }
    if (!error)
        fs::rename(temporary, to, error);
    if (error) {
        fs::remove(temporary, ignored);
        return Error { "cannot install " + to.string() + ": " + error.message() };
    }
    return {};
}

ErrorOr<void> copyTree(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(from, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        fs::path target = to / it->path().lexically_relative(from);
        if (it->is_directory()) {
            if (auto made = makeFolder(target); !made)
                return made;
        } else if (it->is_regular_file()) {
            if (auto copied = copyIfChanged(it->path(), target); !copied)
                return copied;
        }
    }
    if (error)
        return Error { "cannot read " + from.string() + ": " + error.message() };
    return {};
}

ErrorOr<void> checkRootIsOurs(const fs::path& root)
{
    std::error_code error;
    if (!fs::exists(root, error))
        return {};
    if (!fs::is_directory(root, error))
        return Error { root.string() + " is not a folder" };
    if (fs::exists(DeviceRoot::resolve(kMarker), error))
        return {};
    for (const auto& entry : fs::directory_iterator(root, error)) {
        if (std::find(s_rootEntries.begin(), s_rootEntries.end(), entry.path().filename())
            == s_rootEntries.end())
            return Error { root.string()
                + " holds other files and is no device root; choose an empty folder" };
    }
    return {};
}

// --- Processes --------------------------------------------------------------------

fs::path runDirectory()
{
    return DeviceRoot::resolve(paths::runDirectory);
}
fs::path pidFile()
{
    return runDirectory() / "springboard.pid";
}
fs::path controlSocket()
{
    return runDirectory() / "springboard.ctl";
}
fs::path logFile()
{
    return DeviceRoot::resolve(kLogDirectory) / "springboard.log";
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Is `pid` a live springboard of this root? A pid file can outlive its process, and the
// number can since have gone to another process; a zombie is no longer running either.
// Whether `pid` has ended: gone, or a zombie. A process on its way out has an empty
// cmdline while it still runs, so that alone does not say it has ended.
bool hasEnded(int pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z'
        || stat[close + 2] == 'X';
}

bool isOurSpringboard(int pid)
{
    if (pid <= 0)
        return false;
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = readFile(proc + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z'
        || stat[close + 2] == 'X')
        return false;
    std::string cmdline = readFile(proc + "/cmdline");
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < cmdline.size();) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos)
            end = cmdline.size();
        argv.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (argv.empty() || fs::path(argv[0]).filename() != "springboard")
        return false;
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--root")
            return fs::path(argv[i + 1]) == DeviceRoot::current();
    }
    return false;
}

int readPid()
{
    std::string text = readFile(pidFile());
    return std::atoi(text.c_str());
}

ErrorOr<void> writePid(int pid)
{
    fs::path temporary = pidFile();
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << pid << "\n";
        if (!out)
            return Error { "cannot write " + temporary.string() };
    }
    std::error_code error;
    fs::rename(temporary, pidFile(), error);
    if (error)
        return Error { "cannot write " + pidFile().string() + ": " + error.message() };
    return {};
}

// Holds the root's start/stop lock: two vellora processes never start two springboards.
class StartLock {
public:
    StartLock()
    {
        m_fd = ::open((runDirectory() / "springboard.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    ~StartLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

private:
    int m_fd = -1;
};

bool answersPing()
{
    auto reply = sendControlCommand("springboard", "ping", {}, 2);
    return reply && reply->ok;
}

template <class Predicate> bool waitUntil(Predicate done, std::chrono::steady_clock::duration timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    vellora::PollBackoff backoff(kLongestPoll);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        backoff.pause();
    }
    return true;
}

// The last lines the log got since `offset`.
std::string logTail(std::uintmax_t offset)
{
    std::string text = readFile(logFile());
    text = offset < text.size() ? text.substr(offset) : std::string();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::size_t start = text.size();
    for (int lines = 0; lines < 20 && start != std::string::npos && start > 0; ++lines)
        start = text.rfind('\n', start - 1);
    text = start == std::string::npos ? text
                                      : text.substr(start + (start < text.size() && text[start] == '\n'));
    return text.empty() ? "(the log is empty)" : text;
}

// Starts `springboard --root ROOT` detached in its own session (double fork, so it is
// nobody's child here), its output appended to the log. Answers its pid once it runs the
// springboard executable: a close-on-exec pipe stays open until the exec.
ErrorOr<int> launchSpringboard(const fs::path& executable, const fs::path& root)
{
    int log = ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return Error { "cannot open " + logFile().string() + ": " + std::strerror(errno) };
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pidPipe[2], execPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0 || ::pipe2(execPipe, O_CLOEXEC) != 0) {
        ::close(log);
        ::close(devNull);
        return Error { std::string("pipe: ") + std::strerror(errno) };
    }
    std::string path = executable.string(), rootText = root.string();
    char* const argv[] = { path.data(), const_cast<char*>("--root"), rootText.data(), nullptr };

    pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        pid_t child = ::fork();
        if (child == 0) {
            ::dup2(devNull, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execv(path.c_str(), argv);
            int failure = errno;
            [[maybe_unused]] auto reported = ::write(execPipe[1], &failure, sizeof failure);
            ::_exit(127);
        }
        [[maybe_unused]] auto written = ::write(pidPipe[1], &child, sizeof child);
        ::_exit(child > 0 ? 0 : 1);
    }
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    ::close(log);
    ::close(devNull);
    pid_t child = -1;
    int failure = 0;
    ssize_t gotPid = middle > 0 ? ::read(pidPipe[0], &child, sizeof child) : -1;
    ssize_t gotFailure = gotPid == sizeof child ? ::read(execPipe[0], &failure, sizeof failure) : -1;
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    if (middle > 0)
        ::waitpid(middle, nullptr, 0);
    if (middle < 0 || gotPid != sizeof child || child <= 0)
        return Error { std::string("cannot start springboard: ") + std::strerror(errno) };
    if (gotFailure != 0)
        return Error { "cannot run " + path + ": " + std::strerror(gotFailure > 0 ? failure : errno) };
    return int(child);
}

} // namespace

fs::path toolPath(const std::string& name)
{
    return buildDirectory() / "bin" / name;
}

fs::path libraryDirectory()
{
    return buildDirectory() / "lib";
}

ErrorOr<void> installDeviceRoot()
{
    fs::path root = DeviceRoot::current();
    if (auto ours = checkRootIsOurs(root); !ours)
        return ours;
    std::error_code error;

    for (std::string_view folder :
        { kHostSettingsDirectory, kBundle, paths::dynamicLibraries, paths::preferencesApp,
            paths::runDirectory, kLogDirectory, std::string_view("/private/var/vellora") }) {
        if (auto made = makeFolder(DeviceRoot::resolve(folder)); !made)
            return made;
    }
    for (std::string_view file : { paths::pasteboard, paths::notesDatabase, paths::remindersDatabase }) {
        if (auto made = makeFolder(DeviceRoot::resolve(file).parent_path()); !made)
            return made;
    }
    if (!fs::exists(DeviceRoot::resolve(kMarker), error))
        std::ofstream(DeviceRoot::resolve(kMarker)) << "A simulated Vellora device lives in this folder.\n";

    fs::path resources = resourceDirectory();
    if (!fs::is_directory(resources, error))
        return Error { "the device resources are missing: " + resources.string() };
    if (auto copied
        = copyIfChanged(deliverableDirectory() / "Vellora.so", DeviceRoot::resolve(kBundle) / "Vellora");
        !copied)
        return copied;
    if (auto copied = copyTree(resources / "Vellora.bundle", DeviceRoot::resolve(kBundle)); !copied)
        return copied;
    if (auto copied = copyIfChanged(deliverableDirectory() / "VelloraComposer.so",
            DeviceRoot::resolve(paths::dynamicLibraries) / "VelloraComposer.dylib");
        !copied)
        return copied;
    if (auto copied = copyTree(resources / "Preferences.app", DeviceRoot::resolve(paths::preferencesApp));
        !copied)
        return copied;
    return DeviceFacts::installDefaults();
}

ErrorOr<void> resetDeviceRoot()
{
    fs::path root = DeviceRoot::current();
    std::error_code error;
    if (!fs::exists(root, error))
        return {};
    if (!fs::exists(DeviceRoot::resolve(kMarker), error))
        return Error { root.string() + " is no device root (it has no " + std::string(kMarker.substr(1))
            + "); nothing was deleted" };
    if (auto stopped = stopSpringboard(); !stopped)
        return stopped;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        fs::remove_all(entry.path(), error);
        if (error)
            return Error { "cannot delete " + entry.path().string() + ": " + error.message() };
    }
    if (error)
        return Error { "cannot read " + root.string() + ": " + error.message() };
    return {};
}

SpringboardStatus springboardStatus()
{
    int pid = readPid();
    if (!isOurSpringboard(pid))
        return {};
    return { true, pid };
}

ErrorOr<void> ensureSpringboardRunning()
{
    if (auto installed = installDeviceRoot(); !installed)
        return installed;
    return startSpringboardUnlessRunning();
}

ErrorOr<void> startSpringboardUnlessRunning()
{
    StartLock lock;

    if (auto status = springboardStatus(); status.running) {
        if (waitUntil([&] { return answersPing() || !isOurSpringboard(status.pid); }, kStartTimeout)
            && isOurSpringboard(status.pid))
            return {};
        return Error { "springboard (pid " + std::to_string(status.pid) + ") does not answer" };
    }

    std::error_code error;
    fs::remove(pidFile(), error);
    fs::path executable = toolPath("springboard");
    if (!fs::exists(executable, error))
        return Error { "springboard is not built: " + executable.string() + " is missing" };
    std::uintmax_t logStart = fs::exists(logFile(), error) ? fs::file_size(logFile(), error) : 0;

    auto pid = launchSpringboard(executable, DeviceRoot::current());
    if (!pid)
        return pid.error();
    if (auto written = writePid(*pid); !written) {
        ::kill(*pid, SIGKILL);
        return written;
    }
    // Alive is not enough: springboard is up once its control socket answers. Until then its
    // cmdline may still be empty (the exec that closed our pipe is still setting up its
    // arguments), so only an ended process counts as gone.
    bool up = waitUntil([&] { return answersPing() || hasEnded(*pid); }, kStartTimeout);
    if (up && !hasEnded(*pid))
        return {};
    if (up)
        return Error { "springboard exited during start-up; its log ends:\n" + logTail(logStart) };
    ::kill(*pid, SIGKILL);
    return Error { "springboard did not answer within its start-up time; its log ends:\n"
        + logTail(logStart) };
}

ErrorOr<void> stopSpringboard()
{
    std::error_code error;
    if (!fs::exists(runDirectory(), error))
        return {};
    StartLock lock;
    auto status = springboardStatus();
    if (status.running) {
        // Ended, or its number already taken by another program.
        auto gone = [&] {
            return hasEnded(status.pid)
                || (!readFile("/proc/" + std::to_string(status.pid) + "/cmdline").empty()
                    && !isOurSpringboard(status.pid));
        };
        // Politely first, then by signal.
        (void)sendControlCommand("springboard", "quit", {}, 2);
        if (!waitUntil(gone, kQuitGrace)) {
            ::kill(status.pid, SIGTERM);
            if (!waitUntil(gone, kTermGrace)) {
                ::kill(status.pid, SIGKILL);
                if (!waitUntil(gone, kTermGrace))
                    return Error { "springboard (pid " + std::to_string(status.pid) + ") does not stop" };
            }
            fs::remove(controlSocket(), error);
        }
    }
    fs::remove(pidFile(), error);
    return {};
}

} // namespace device
