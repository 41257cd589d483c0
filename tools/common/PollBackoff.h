#pragma once

// The pauses between the checks of a condition that another process brings about (a
// springboard that starts or ends, a request that arrives): a millisecond at first, when
// the answer is usually near, then twice as long each time up to `longest`, so a quick
// answer is seen at once and a slow one costs few checks.

#include <algorithm>
#include <chrono>
#include <thread>

namespace vellora {

class PollBackoff {
public:
    explicit PollBackoff(std::chrono::milliseconds longest)
        : m_longest(longest)
    {
    }

    void pause()
    {
        std::this_thread::sleep_for(m_next);
        m_next = std::min(m_next * 2, m_longest);
    }

private:
    std::chrono::milliseconds m_next { 1 };
    std::chrono::milliseconds m_longest;
};

} // namespace vellora
