#pragma once

// One program of the person's own that keeps every slot of a messaging center busy: a
// forked process holding `connections` connections to the center's socket, in one of two
// shapes. Killed when the object goes. For the tests and the benchmarks alike.

#include "tools/common/ChildProcess.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vellora::test {

enum class FloodShape {
    tinyMessages, // each connection sends small complete messages of `name`, without pause
    begunMessages, // each connection sends the first bytes of a message, then nothing
};

class SlotFlood {
public:
    // Answers once every connection is made and has sent its first bytes; started() is
    // false (with the reason in error()) when that did not come.
    SlotFlood(const std::filesystem::path& socket, const std::string& name, std::size_t connections,
        FloodShape shape);
    ~SlotFlood();
    SlotFlood(const SlotFlood&) = delete;
    SlotFlood& operator=(const SlotFlood&) = delete;

    bool started() const { return m_started; }
    const std::string& error() const { return m_error; }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }

private:
    std::optional<ChildProcess> m_child;
    bool m_started = false;
    std::string m_error;
};

} // namespace vellora::test
