#pragma once

// A running `app --root ROOT serve` process of this build, driven over its standard input
// and output: one command line in, one reply (ending with an empty line) out. The
// destructor tells it to quit and reaps it (killing it if it does not end in time), so
// nothing is left running. Header-only, for tests and benchmarks alike.

#include "tests/support/Patience.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace vellora::test {

class ServingApp {
public:
    static std::unique_ptr<ServingApp> start(const std::filesystem::path& root)
    {
        signal(SIGPIPE, SIG_IGN);
        ChildProcess::Options options;
        options.pipeInput = options.pipeOutput = true;
        std::string path = device::toolPath("app").string();
        auto child = ChildProcess::spawn(path, { path, "--root", root.string(), "serve" }, options);
        if (!child)
            return nullptr;
        return std::unique_ptr<ServingApp>(new ServingApp(std::move(child).value()));
    }

    ~ServingApp()
    {
        (void)!write(m_child.input(), "quit\n", 5);
        m_child.closeInput();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!m_child.ended()) {
            if (std::chrono::steady_clock::now() > deadline)
                break; // the child is killed as it goes
            usleep(1000);
        }
    }

    ServingApp(const ServingApp&) = delete;
    ServingApp& operator=(const ServingApp&) = delete;

    pid_t pid() const { return m_child.pid(); }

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
            ssize_t count = write(m_child.input(), text.data() + sent, text.size() - sent);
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
            pollfd fd = { m_child.output(), POLLIN, 0 };
            if (poll(&fd, 1, int(left.count())) <= 0)
                continue;
            char buffer[4096];
            ssize_t count = read(m_child.output(), buffer, sizeof buffer);
            if (count <= 0)
                return std::nullopt;
            m_buffer.append(buffer, std::size_t(count));
        }
    }

private:
    explicit ServingApp(ChildProcess child)
        : m_child(std::move(child))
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

    ChildProcess m_child;
    std::string m_buffer;
};

} // namespace vellora::test
