#pragma once

// A device process that vellora runs for one verb (`app` for share and menu, `settings`):
// started under its own name, its output going straight to ours, waited for. While it
// runs, its pid is written to the root's run directory, so that `device stop` stops it
// too.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vellora::cli {

class DeviceTools {
public:
    // Called with each JSON line the child writes to the events pipe it is handed in
    // $VELLORA_FETCH_EVENTS_FD; with no handler, no pipe.
    using EventHandler = std::function<void(const nlohmann::json&)>;

    // Called once the child runs, with its pid (it is not reaped before the run ends).
    using StartHandler = std::function<void(int pid)>;

    // Runs the device's `tool` on the current root with `words` and answers its exit
    // status (1 with a message when it cannot be started or ends by a signal). A stopping
    // signal that vellora receives meanwhile stops the tool too (StopSignals); the run then
    // answers 128 + that signal, saying nothing: the verb tells what was cancelled.
    static int run(const std::string& tool, const std::vector<std::string>& words,
        const EventHandler& events = {}, const StartHandler& started = {});

    // The processes started this way that still run on the current root; stops them
    // (TERM, then KILL when they linger) and answers how many there were.
    static int stopAll();
};

} // namespace vellora::cli
