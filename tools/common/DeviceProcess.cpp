#include "tools/common/DeviceProcess.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/FileDescriptor.h"
#include "platform/device/FileError.h"
#include "platform/device/OwnedFiles.h"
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

using device::Error;
using device::ErrorOr;
namespace fs = std::filesystem;

namespace {

// Its presence is what lets installDeviceRoot accept a root with any other content, and what
// resetDeviceRoot demands before it deletes anything.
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
    // A tool at /b/bin/vellora yields /b, provided /b/lib exists. Without that folder
    // VELLORA_BUILD_DIR is consulted, and an empty value counts as unset. The last resort is the
    // executable's grandparent again, or the working directory when the link itself could not be
    // read.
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

// The folders of the root that the device uses; each is the person's own.
std::vector<fs::path> deviceFolders()
{
    std::vector<fs::path> folders;
    for (std::string_view folder :
        { kHostSettingsDirectory, kBundle, paths::dynamicLibraries, paths::preferencesApp,
            paths::runDirectory, kLogDirectory, paths::caches, std::string_view("/private/var/vellora") })
        folders.push_back(DeviceRoot::resolve(folder));
    for (std::string_view file : { paths::pasteboard, paths::notesDatabase, paths::remindersDatabase })
        folders.push_back(DeviceRoot::resolve(file).parent_path());
    return folders;
}

ErrorOr<void> makeFolder(const fs::path& path)
{
    return makePrivateFolders(path);
}

// The bytes of `from` into the new file `to` (0600, never through a link), with the time
// of `source`; errors name `target`, the file being installed.
ErrorOr<void> copyFile(
    const fs::path& from, const struct stat& source, const fs::path& to, const fs::path& target)
{
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return fileError("read", from, errno);
    auto opened = openPrivateFile(to, O_WRONLY | O_CREAT | O_EXCL, "install " + target.filename().string());
    if (!opened)
        return opened.error();
    FileDescriptor out(*opened);
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fileError("read", from, errno);
        if (got == 0)
            break;
        for (ssize_t put = 0; put < got;) {
            ssize_t written = ::write(out.get(), buffer + put, std::size_t(got - put));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return fileError("install", target, errno);
            put += written;
        }
    }
    const timespec times[2] = { { 0, UTIME_OMIT }, source.st_mtim };
    if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0)
        return fileError("install", target, errno);
    return {};
}

// Copies `from` over `to` unless `to` already has its size and time: one stat of each
// when nothing changed, as on every run of a verb. The copy goes to a temporary file
// renamed into place: a process that has the old library mapped keeps it.
ErrorOr<void> copyIfChanged(const fs::path& from, const fs::path& to)
{
    struct stat source {}, target {};
    if (::stat(from.c_str(), &source) != 0)
        return fileError("read", from, errno);
    if (::lstat(to.c_str(), &target) == 0 && S_ISREG(target.st_mode) && target.st_size == source.st_size
        && target.st_mtim.tv_sec == source.st_mtim.tv_sec
        && target.st_mtim.tv_nsec == source.st_mtim.tv_nsec) {
        // Installed by an older build, open to others: closed to them now.
        if ((target.st_mode & 077) != 0 && ::chmod(to.c_str(), target.st_mode & 0700) != 0)
            return fileError("install", to, errno);
        return {};
    }
    fs::path temporary = to;
    temporary += ".installing-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    auto copied = copyFile(from, source, temporary, to);
    if (copied && ::rename(temporary.c_str(), to.c_str()) != 0)
        copied = fileError("install", to, errno);
    if (!copied)
        ::unlink(temporary.c_str());
    return copied;
}

// Merges `from` into `to`: files that exist only in the target stay. `to` itself must already
// exist, since just the entries below it are created. A directory is visited before its contents,
// so each target folder is there when its files are copied. A failed step sets `error`, which ends
// the loop and is reported after it.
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

// Whether the root holds the mark that it was installed as a device.
bool hasMarker()
{
    struct stat info { };
    return ::lstat(DeviceRoot::resolve(kMarker).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ErrorOr<void> writeMarker()
{
    if (hasMarker())
        return {};
    auto opened
        = openPrivateFile(DeviceRoot::resolve(kMarker), O_WRONLY | O_CREAT | O_EXCL, "mark the device root");
    if (!opened)
        return opened.error();
    FileDescriptor marker(*opened);
    static constexpr std::string_view text = "A simulated Vellora device lives in this folder.\n";
    if (::write(marker.get(), text.data(), text.size()) != ssize_t(text.size()))
        return fileError("mark the device root", DeviceRoot::resolve(kMarker), errno ? errno : EIO);
    return {};
}

// A folder that is no device root yet may hold only the device's own first folders.
ErrorOr<void> checkRootHoldsNoOtherFiles(const fs::path& root)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        if (std::find(s_rootEntries.begin(), s_rootEntries.end(), entry.path().filename())
            == s_rootEntries.end())
            return Error { root.string()
                + " holds other files and is no device root; choose an empty folder" };
    }
    if (error)
        return Error { "cannot read the device root: " + fileErrorText(error.value(), root) };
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

// A file that cannot be opened reads as empty text, which the callers take as "no such process",
// "no pid" or "no log". Reading to the end of the stream also suits /proc files, whose reported
// size is 0.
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
    // The state letter follows the process name, which is in parentheses and may contain some
    // itself, so the search runs from the back. In "42 (a) b) Z 1" the last ')' is the one before
    // " Z", and two characters on stands the Z of a zombie.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z'
        || stat[close + 2] == 'X';
}

// Guards every use of the pid file: the process must be alive, its program must be named
// springboard, and its first --root argument must equal the current root. Springboards of other
// roots are thus left alone. The answer is also false while cmdline is empty, during an exec or an
// exit, so false does not prove that the process has ended.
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
    // The arguments in cmdline are each closed by a NUL: "springboard\0--root\0/r\0" splits into
    // three entries. The end of the text also closes an argument that lacks its NUL.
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

// What the pid file says: nothing when there is none (or it names no number), else the
// pid it names. A pid file that is there but cannot be read is an error, never "no
// springboard": a live springboard must not be taken for gone.
ErrorOr<std::optional<int>> readPid()
{
    const fs::path path = pidFile();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::optional<int>();
        return fileError("read the pid file", path, errno);
    }
    char text[32] = {};
    ssize_t got;
    while ((got = ::read(fd.get(), text, sizeof text - 1)) < 0 && errno == EINTR) { }
    if (got < 0)
        return fileError("read the pid file", path, errno);
    int pid = std::atoi(text);
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
}

ErrorOr<void> writePid(int pid)
{
    fs::path temporary = pidFile();
    temporary += ".new";
    {
        auto opened = openPrivateFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, "write the pid file");
        if (!opened)
            return opened.error();
        FileDescriptor out(*opened);
        const std::string text = std::to_string(pid) + "\n";
        if (::write(out.get(), text.data(), text.size()) != ssize_t(text.size()))
            return fileError("write the pid file", temporary, errno ? errno : EIO);
    }
    if (::rename(temporary.c_str(), pidFile().c_str()) != 0)
        return fileError("write the pid file", pidFile(), errno);
    return {};
}

// Holds the root's start/stop lock: two vellora processes never start two springboards.
class StartLock {
public:
    StartLock()
    {
        auto opened
            = openPrivateFile(runDirectory() / "springboard.lock", O_RDWR | O_CREAT, "lock the device");
        if (!opened) {
            m_error = opened.error();
            return;
        }
        m_fd = *opened;
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    ~StartLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

    // Why the lock could not be taken, when it could not.
    std::optional<Error> failure() const { return m_fd >= 0 ? std::nullopt : std::optional<Error>(m_error); }

private:
    int m_fd = -1;
    Error m_error;
};

// The status under the start/stop lock, once the lock is held and the pid file read;
// `otherwise` says what is not done when either cannot be had.
ErrorOr<SpringboardStatus> knownStatus(const StartLock& lock, const std::string& otherwise)
{
    if (auto failed = lock.failure())
        return Error { failed->message + ", so " + otherwise, failed->systemError };
    auto status = springboardStatus();
    if (!status.unknown.empty())
        return Error { "cannot tell whether springboard runs, so " + otherwise + ": " + status.unknown };
    return status;
}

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
    // Each pass steps back over one newline, up to 20 lines. For "a\nb" the first pass finds index
    // 1 and the second finds none, so the whole text is returned. With more than 20 lines `start`
    // rests on the newline before the first wanted line, and that newline is skipped below.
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
    auto opened = openPrivateFile(logFile(), O_WRONLY | O_CREAT | O_APPEND, "open springboard's log");
    if (!opened)
        return opened.error();
    int log = *opened;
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

ErrorOr<void> checkDeviceRoot()
{
    fs::path root = DeviceRoot::current();
    struct stat info { };
    if (::stat(root.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        int error = errno;
        return Error { "cannot open the device root: " + fileErrorText(error, root), error };
    }
    if (!S_ISDIR(info.st_mode))
        return Error { root.string() + " is not a folder" };
    for (const fs::path& folder : deviceFolders()) {
        if (auto ours = checkPrivateFolders(folder); !ours)
            return ours;
    }
    struct stat marker { };
    if (::lstat(DeviceRoot::resolve(kMarker).c_str(), &marker) == 0) {
        if (auto why = whyNotOwn(marker))
            return Error { "the device's mark " + DeviceRoot::resolve(kMarker).string() + " " + *why
                + "; choose a folder of your own" };
        return {};
    }
    return checkRootHoldsNoOtherFiles(root);
}

bool isDeviceRootInstalled()
{
    return hasMarker();
}

ErrorOr<void> installDeviceRoot()
{
    if (auto ours = checkDeviceRoot(); !ours)
        return ours;
    for (const fs::path& folder : deviceFolders()) {
        if (auto made = makeFolder(folder); !made)
            return made;
    }
    if (auto marked = writeMarker(); !marked)
        return marked;

    fs::path resources = resourceDirectory();
    std::error_code error;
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
    if (auto ours = checkDeviceRoot(); !ours)
        return ours;
    if (!hasMarker())
        return Error { root.string() + " is no device root (it has no " + std::string(kMarker.substr(1))
            + "); nothing was deleted" };
    if (auto stopped = stopSpringboard(); !stopped)
        return stopped;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        fs::remove_all(entry.path(), error);
        if (error)
            return Error { "cannot delete " + entry.path().string() + ": "
                + fileErrorText(error.value(), entry.path()) };
    }
    if (error)
        return Error { "cannot read the device root: " + fileErrorText(error.value(), root) };
    return {};
}

SpringboardStatus springboardStatus()
{
    auto pid = readPid();
    if (!pid)
        return { false, 0, pid.error().message };
    if (!*pid || !isOurSpringboard(**pid))
        return {};
    return { true, **pid, {} };
}

ErrorOr<void> ensureSpringboardRunning()
{
    // A springboard that runs on an installed root needs nothing written.
    if (isDeviceRootInstalled() && springboardStatus().running)
        return startSpringboardUnlessRunning();
    if (auto installed = installDeviceRoot(); !installed)
        return installed;
    return startSpringboardUnlessRunning();
}

ErrorOr<void> startSpringboardUnlessRunning()
{
    StartLock lock;
    auto known = knownStatus(lock, "none is started");
    if (!known)
        return known.error();
    auto status = *known;
    if (status.running) {
        if (waitUntil([&] { return answersPing() || !isOurSpringboard(status.pid); }, kStartTimeout)
            && isOurSpringboard(status.pid))
            return {};
        return Error { "springboard (pid " + std::to_string(status.pid) + ") does not answer" };
    }

    std::error_code error;
    if (::unlink(pidFile().c_str()) != 0 && errno != ENOENT)
        return fileError("remove the old pid file", pidFile(), errno);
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
    auto known = knownStatus(lock, "it was not stopped");
    if (!known)
        return known.error();
    auto status = *known;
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
    if (::unlink(pidFile().c_str()) != 0 && errno != ENOENT)
        return fileError("remove the pid file", pidFile(), errno);
    return {};
}

} // namespace device
