#pragma once

// A device root of a benchmark's own in a temporary folder, installed, its springboard
// running; springboard stopped (killed if it must be) and the folder removed at the end.
// Header-only, for the benchmarks that drive a whole device.

#include "platform/device/DeviceRoot.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vellora::bench {

class BenchDevice {
public:
    // The root is made under `parent` (the system's temporary folder when empty); it is
    // also the VELLORA_DEVICE of the processes the benchmark starts.
    explicit BenchDevice(const std::string& prefix = "vellora-bench", const std::filesystem::path& parent = {})
        : m_root(prefix, parent)
    {
        if (!m_root)
            return;
        device::DeviceRoot::setCurrent(m_root.path());
        ::setenv("VELLORA_DEVICE", m_root.path().c_str(), 1);
        if (auto installed = device::installDeviceRoot(); !installed) {
            std::fprintf(stderr, "install: %s\n", installed.error().message.c_str());
            return;
        }
        if (auto started = device::ensureSpringboardRunning(); !started) {
            std::fprintf(stderr, "springboard: %s\n", started.error().message.c_str());
            return;
        }
        m_ok = true;
    }
    ~BenchDevice()
    {
        if (!m_root)
            return;
        auto status = device::springboardStatus();
        if (!device::stopSpringboard() && status.running)
            ::kill(status.pid, SIGKILL);
    }
    BenchDevice(const BenchDevice&) = delete;
    BenchDevice& operator=(const BenchDevice&) = delete;

    bool ok() const { return m_ok; }
    const std::filesystem::path& root() const { return m_root.path(); }

private:
    vellora::TemporaryFolder m_root;
    bool m_ok = false;
};

} // namespace vellora::bench
