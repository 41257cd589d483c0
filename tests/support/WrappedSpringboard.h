#pragma once

// springboard on the current root, started by the test itself under a wrapper's words
// (`fiu-run -x -c ...`) and with more environment (a preloaded libfaketime), so that the
// machine's faults reach it. It is the device's springboard for every tool: its output
// goes to the device's springboard log and its pid to the root's pid file. Stopped (killed
// if it must be) however the test ends.

#include "tools/common/ChildProcess.h"

#include <optional>
#include <string>
#include <vector>

namespace vellora::test {

class WrappedSpringboard {
public:
    WrappedSpringboard(
        const std::vector<std::string>& wrapper, const std::vector<std::string>& environment = {});
    ~WrappedSpringboard();
    WrappedSpringboard(const WrappedSpringboard&) = delete;
    WrappedSpringboard& operator=(const WrappedSpringboard&) = delete;

    // Empty once it answers on its control socket; else why it does not.
    const std::string& error() const { return m_error; }
    int pid() const;
    // Waits for its end; its exit status, or nothing after the patience.
    std::optional<int> waitForExit();

private:
    std::optional<ChildProcess> m_child;
    std::string m_error;
};

// What springboard printed on the current root.
std::string springboardLog();

// The path of libfaketime's preload library, or nothing where it is not installed.
std::optional<std::string> faketimeLibrary();

} // namespace vellora::test
