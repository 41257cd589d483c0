#pragma once

// A running `app --root ROOT serve` process of this build, driven over its standard input
// and output: one command line in, one reply (ending with an empty line) out. The
// destructor tells it to quit and reaps it (killing it if it does not end in time), so
// nothing is left running. Header-only, for tests and benchmarks alike.

#include "tests/support/Patience.h"
#include "tools/common/DeviceProcess.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellora::test {

class ServingApp {
public:
    static std::unique_ptr<ServingApp> start(const std::filesystem::path& root)
    {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return nullptr;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string path = device::toolPath("app").string();
        std::string rootText = root.string();
        char rootFlag[] = "--root";
        char serve[] = "serve";
        char* argv[] = { path.data(), rootFlag, rootText.data(), serve, nullptr };
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            close(in[1]);
            close(out[0]);
            return nullptr;
        }
        return std::unique_ptr<ServingApp>(new ServingApp(pid, in[1], out[0]));
    }

    ~ServingApp()
    {
        (void)!write(m_in, "quit\n", 5);
        close(m_in);
        close(m_out);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(1000);
        }
    }

    ServingApp(const ServingApp&) = delete;
    ServingApp& operator=(const ServingApp&) = delete;

    pid_t pid() const { return m_pid; }

    // Sends `line` and answers the reply without its closing empty line; none when the
    // app ended or did not answer within `timeout` (a watchdog).
    std::optional<std::string> command(
        const std::string& line, std::chrono::milliseconds timeout = kPatience)
    {
        if (!send(line))
            return std::nullopt;
        return receive(timeout);
    }

    // The two halves of command(), for driving several apps at once.
    bool send(const std::string& line)
    {
        std::string text = line + "\n";
        for (std::size_t sent = 0; sent < text.size();) {
            ssize_t count = write(m_in, text.data() + sent, text.size() - sent);
            if (count <= 0)
                return false;
            sent += std::size_t(count);
        }
        return true;
    }

    std::optional<std::string> receive(std::chrono::milliseconds timeout = kPatience)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto reply = takeReply())
                return reply;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd = { m_out, POLLIN, 0 };
            if (poll(&fd, 1, int(left.count())) <= 0)
                continue;
            char buffer[4096];
            ssize_t count = read(m_out, buffer, sizeof buffer);
            if (count <= 0)
                return std::nullopt;
            m_buffer.append(buffer, std::size_t(count));
        }
    }

private:
    ServingApp(pid_t pid, int in, int out)
        : m_pid(pid)
        , m_in(in)
        , m_out(out)
    {
    }

    // A reply is complete at its first empty line.
    std::optional<std::string> takeReply()
    {
        if (m_buffer.starts_with("\n")) {
            m_buffer.erase(0, 1);
            return std::string();
        }
        std::size_t blank = m_buffer.find("\n\n");
        if (blank == std::string::npos)
            return std::nullopt;
        std::string reply = m_buffer.substr(0, blank + 1);
        m_buffer.erase(0, blank + 2);
        return reply;
    }

    pid_t m_pid;
    int m_in;
    int m_out;
    std::string m_buffer;
};

} // namespace vellora::test
