#pragma once

// springboard on the current root for the life of the object, stopped (killed if it must
// be) however the test ends; and the figures of a process's /proc status. Header-only, for
// tests and benchmarks alike.

#include "tools/common/DeviceProcess.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace vellora::test {

class RunningSpringboard {
public:
    RunningSpringboard()
    {
        auto started = device::ensureSpringboardRunning();
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
    }
    ~RunningSpringboard()
    {
        auto status = device::springboardStatus();
        if (!device::stopSpringboard() && status.running)
            ::kill(status.pid, SIGKILL);
    }
    RunningSpringboard(const RunningSpringboard&) = delete;
    RunningSpringboard& operator=(const RunningSpringboard&) = delete;

    int pid() const { return device::springboardStatus().pid; }
};

// A figure of /proc/<pid>/status ("Threads", or "VmRSS" and "VmHWM" in KiB); -1 when
// unreadable.
inline long procStatusField(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace vellora::test
