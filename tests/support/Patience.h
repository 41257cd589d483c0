#pragma once

// How long a test waits for what it expects before it gives up. A watchdog, not a bound:
// alone, what a test waits for comes in milliseconds; on a busy machine it may take
// seconds; a test fails only when it does not come at all. Tests assert what happened and
// in which order; how fast is for the benchmarks. Header-only, for tests and benchmarks.

#include <chrono>
#include <functional>
#include <thread>

namespace vellora::test {

inline constexpr std::chrono::seconds kPatience { 30 };

// Polls `done` every `interval` until it answers true or `patience` passes; answers done().
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience,
    std::chrono::milliseconds interval = std::chrono::milliseconds(5))
{
    for (auto deadline = std::chrono::steady_clock::now() + patience;
         std::chrono::steady_clock::now() < deadline;) {
        if (done())
            return true;
        std::this_thread::sleep_for(interval);
    }
    return done();
}

} // namespace vellora::test
