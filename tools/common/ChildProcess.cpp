/*
 * Starts children by posix_spawn or fork, moves bytes through pipes to and from them, and reaps
 * them. An object owns a pid and up to three pipe ends, with -1 for each one it lacks, so closing
 * and moving need no special cases. The one-shot run goes through spawn, then hands the pipe ends
 * to pump, and collects the status only after the output has ended. The stored wait status marks a
 * child as reaped; waiting, polling, signalling and destruction all check it before they use the
 * pid.
 */
#include "tools/common/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellora {

namespace {

using device::Error;

void closeIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// This process's environment with `overrides` set over it ("NAME=VALUE"), or taken out
// of it ("NAME").
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides)
{
    // Without '=', find gives npos and substr keeps the whole entry, so "HOME" and "HOME=/tmp"
    // both have the name HOME.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries;
    for (const auto& override : overrides)
        if (override.find('=') != std::string::npos)
            entries.push_back(override);
    for (char** variable = environ; *variable; ++variable) {
        std::string entry = *variable;
        bool overridden = std::any_of(overrides.begin(), overrides.end(),
            [&](const std::string& override) { return nameOf(override) == nameOf(entry); });
        if (!overridden)
            entries.push_back(std::move(entry));
    }
    return entries;
}

// The pointers borrow from `words`, which must stay alive and unchanged while they are used. The
// null at the end is how posix_spawn finds the end of either list.
std::vector<char*> pointersTo(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads `out` and `err` to their ends while feeding `input` to `in`.
void pump(int in, const std::string& input, int out, int err, ChildProcess::Run& run)
{
    std::size_t written = 0;
    if (input.empty())
        closeIfOpen(in);
    // The loop lasts until both outputs have ended, even if the input was finished long before. A
    // closed descriptor is -1, which poll skips, leaving its revents at 0.
    while (out >= 0 || err >= 0) {
        pollfd fds[3] = { { out, POLLIN, 0 }, { err, POLLIN, 0 }, { in, POLLOUT, 0 } };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out : err;
            // A hang-up can arrive with bytes still in the pipe, so it leads to a read as well;
            // only a read of 0, or an error, closes the stream.
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[8192];
            ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                closeIfOpen(fd);
            else
                (i == 0 ? run.out : run.err).append(buffer, std::size_t(count));
        }
        if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t count = ::write(in, input.data() + written, input.size() - written);
            if (count > 0)
                written += std::size_t(count);
            if ((count < 0 && errno != EINTR) || written == input.size())
                closeIfOpen(in);
        }
    }
    // Input is still open here if the child closed its outputs without reading everything.
    closeIfOpen(in);
}

} // namespace

ChildProcess::ChildProcess(pid_t pid, int input, int output, int errors)
    : m_pid(pid)
    , m_input(input)
    , m_output(output)
    , m_errors(errors)
{
}

device::ErrorOr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& executable,
    const std::vector<std::string>& arguments, const Options& options)
{
    int pipes[3][2] = { { -1, -1 }, { -1, -1 }, { -1, -1 } };
    const bool wanted[3] = { options.pipeInput, options.pipeOutput, options.pipeErrors };
    auto closeAll = [&] {
        for (auto& pipe : pipes) {
            closeIfOpen(pipe[0]);
            closeIfOpen(pipe[1]);
        }
    };
    for (int stream = 0; stream < 3; ++stream) {
        // Close-on-exec keeps our ends out of the child. If it inherited the write end of its own
        // input, it would not see that input end when we close ours.
        if (wanted[stream] && ::pipe2(pipes[stream], O_CLOEXEC) != 0) {
            // The message is built before closeAll, since close can change errno.
            auto error = Error { std::string("cannot make a pipe: ") + std::strerror(errno) };
            closeAll();
            return error;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.nullInput)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.nullOutput) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order they were added, so a pipe asked for together with /dev/null
    // wins. The child reads from end 0 of the input pipe and writes to end 1 of the others.
    for (int stream = 0; stream < 3; ++stream) {
        if (wanted[stream])
            posix_spawn_file_actions_adddup2(&actions, pipes[stream][stream == 0 ? 0 : 1], stream);
    }
    // dup2 onto the same number would keep close-on-exec: such a descriptor is moved first.
    std::vector<int> moved;
    for (auto [ours, theirs] : options.descriptors) {
        if (ours == theirs) {
            // For { 5, 5 }, 5 is copied to the first free number from 10 up, say 12, and the
            // child's dup2 from 12 to 5 leaves 5 open across exec. The pair was taken by value, so
            // the options keep their 5.
            ours = ::fcntl(ours, F_DUPFD_CLOEXEC, 10);
            moved.push_back(ours);
        }
        posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    }

    std::vector<std::string> words = arguments;
    std::vector<std::string> environment = environmentWith(options.environment);
    auto argv = pointersTo(words);
    auto envp = pointersTo(environment);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below uses `spawned` and not
    // errno. The executable is taken as a path, with no search through PATH.
    int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : moved)
        ::close(fd);
    // The child's ends must go from this process: while we held a write end, reading its output
    // would not reach the end.
    closeIfOpen(pipes[0][0]);
    closeIfOpen(pipes[1][1]);
    closeIfOpen(pipes[2][1]);
    if (spawned != 0) {
        closeAll();
        return Error { "cannot start " + executable.string() + ": " + std::strerror(spawned) };
    }
    return ChildProcess(pid, pipes[0][1], pipes[1][0], pipes[2][0]);
}

device::ErrorOr<ChildProcess> ChildProcess::fork(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return Error { std::string("cannot fork: ") + std::strerror(errno) };
    // The parent sees only the low 8 bits of the answer: 256 reads as 0.
    if (pid == 0)
        ::_exit(body());
    return ChildProcess(pid, -1, -1, -1);
}

ChildProcess::Run ChildProcess::run(const std::filesystem::path& executable,
    const std::vector<std::string>& arguments, const std::string& input, Options options)
{
    // The pipe is made even for empty input; pump closes it at once, so the child reads end of
    // file and not our standard input.
    options.pipeInput = !options.nullInput;
    options.pipeOutput = options.pipeErrors = true;
    // A child that ends before it has read its input must not take this process with it.
    if (!input.empty())
        ::signal(SIGPIPE, SIG_IGN);
    Run run;
    auto child = spawn(executable, arguments, options);
    if (!child) {
        run.err = child.error().message;
        return run;
    }
    // Ownership passes to pump, which closes these descriptors. Had the object kept the numbers,
    // its destructor would close them again, perhaps after they had been reused.
    int in = std::exchange(child->m_input, -1);
    pump(in, input, std::exchange(child->m_output, -1), std::exchange(child->m_errors, -1), run);
    // Waiting before the outputs were drained could hang, with the child blocked on a full pipe.
    int status = child->wait();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_input(std::exchange(other.m_input, -1))
    , m_output(std::exchange(other.m_output, -1))
    , m_errors(std::exchange(other.m_errors, -1))
    , m_status(std::exchange(other.m_status, std::nullopt))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held until now is killed and reaped first, which is why self-assignment has to
        // be ruled out above.
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_input = std::exchange(other.m_input, -1);
        m_output = std::exchange(other.m_output, -1);
        m_errors = std::exchange(other.m_errors, -1);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    release();
}

void ChildProcess::release()
{
    closeIfOpen(m_input);
    closeIfOpen(m_output);
    closeIfOpen(m_errors);
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        // The kill alone would leave a zombie; this wait collects it.
        wait();
    }
}

void ChildProcess::closeInput()
{
    closeIfOpen(m_input);
}

int ChildProcess::wait(rusage* usage)
{
    // A second call answers from the stored status and leaves `usage` untouched. An object with no
    // child, such as one moved from, answers 0.
    if (m_status || m_pid <= 0)
        return m_status.value_or(0);
    int status = 0;
    while (::wait4(m_pid, &status, 0, usage) < 0 && errno == EINTR) { }
    m_status = status;
    return status;
}

std::optional<int> ChildProcess::ended()
{
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, so the status stays empty. Once it gives
    // the pid the child is reaped, and the status must be kept for later calls to wait.
    if (!m_status && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
        m_status = status;
    return m_status;
}

void ChildProcess::kill(int signal)
{
    // After reaping, the system may give the same pid to an unrelated process, which the signal
    // would then hit.
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, signal);
}

} // namespace vellora
