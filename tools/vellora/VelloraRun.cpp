/*
 * Starts the `vellora` tool as a child process and gathers its standard output and error through
 * two pipes. The call blocks until both pipes reach their end and the child has been reaped. A
 * failure to create a pipe or start the child comes back as status -1 with the reason in `err`, so
 * callers read one result type either way.
 */
#include "tools/vellora/VelloraRun.h"

#include "tools/common/DeviceProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellora::cli {

VelloraRun runVellora(const std::vector<std::string>& words)
{
    VelloraRun run;
    std::vector<std::string> argv = { device::toolPath("vellora").string() };
    argv.insert(argv.end(), words.begin(), words.end());
    // These point into the strings of `argv`, which must not change or go away before the spawn.
    std::vector<char*> pointers;
    for (auto& word : argv)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);

    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 stay
    // open there.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return { -1, {}, std::strerror(errno) };
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return { -1, {}, std::strerror(errno) };
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    // The parent must close its write ends, or the reads below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return { -1, {}, std::string("cannot start vellora: ") + std::strerror(spawned) };
    }
    int fds[2] = { out[0], err[0] };
    // Both pipes are drained together: reading one to its end first could block forever once the
    // child filled the other.
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd ready[2] = { { fds[0], POLLIN, 0 }, { fds[1], POLLIN, 0 } };
        if (::poll(ready, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; reading it then returns 0, which
            // ends that stream.
            if (fds[i] < 0 || !(ready[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[8192];
            ssize_t count = ::read(fds[i], buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                ::close(fds[i]);
                // poll ignores negative descriptors, so the other stream can go on alone.
                fds[i] = -1;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, std::size_t(count));
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    int status = 0;
    // Waiting comes after the draining, so the child is not stuck writing to a full pipe.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace vellora::cli
