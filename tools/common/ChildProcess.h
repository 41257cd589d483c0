#pragma once

// A child process of the tools, the tests, the benchmarks or the fuzz targets: an
// executable started with its words, or a function run in a fork of this process. Its
// standard streams are ours unless piped; pipes and descriptors it is handed are closed
// in this process once it runs. A child still running when its ChildProcess goes is
// killed (KILL) and reaped, so none outlives its owner; wait() for one that should end.

#include "platform/device/ErrorOr.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vellora {

// How a child is started: see ChildProcess::spawn.
struct ChildProcessOptions {
    // Entries set ("NAME=VALUE") or taken out ("NAME") of this process's environment
    // for the child.
    std::vector<std::string> environment;
    bool pipeInput = false; // input(): the write end of the child's standard input
    bool pipeOutput = false; // output(): the read end of its standard output
    bool pipeErrors = false; // errors(): the read end of its standard error
    bool nullInput = false; // its standard input from /dev/null
    bool nullOutput = false; // its standard output and error to /dev/null
    // Descriptors of this process the child has under its own numbers: { ours, the child's }.
    std::vector<std::pair<int, int>> descriptors;
};

class ChildProcess {
public:
    using Options = ChildProcessOptions;

    // Starts `executable` with `arguments`, argv[0] included.
    static device::ErrorOr<ChildProcess> spawn(const std::filesystem::path& executable,
        const std::vector<std::string>& arguments, const Options& options = {});
    // Runs `body` in a fork of this process, which then exits with its answer at once
    // (_exit: nothing of this process is torn down twice).
    static device::ErrorOr<ChildProcess> fork(const std::function<int()>& body);

    struct Run {
        int status = -1; // the exit status; -1 when it did not exit normally
        std::string out;
        std::string err;
    };
    // Runs `executable` to its end, feeding it `input` on standard input and collecting what
    // it writes; a start that fails answers -1 with the reason in `err`.
    static Run run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
        const std::string& input = {}, Options options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }
    int input() const { return m_input; }
    int output() const { return m_output; }
    int errors() const { return m_errors; }
    void closeInput();

    // Waits for the end and answers the wait status (WIFEXITED, WEXITSTATUS...); `usage`,
    // when given, gets what the child used (its peak resident size among it).
    int wait(rusage* usage = nullptr);
    // The wait status once it has ended, without waiting.
    std::optional<int> ended();
    // Sends `signal`, unless it has been reaped.
    void kill(int signal);

private:
    ChildProcess(pid_t pid, int input, int output, int errors);
    void release();

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_errors = -1;
    std::optional<int> m_status; // the wait status, once reaped
};

} // namespace vellora
