#pragma once

// A listening socket served on the main run loop: each connection it accepts is handed
// to the server as a non-blocking, close-on-exec descriptor of the same user's peer or
// any other (the server checks its peers itself).
//
// Out of descriptors (EMFILE, ENFILE, or the kernel out of memory for one), the pending
// connection stays in the backlog and the socket stays readable: watched, it would wake
// the loop on every turn for an accept that fails again. So the listener stops watching
// it, asks the server to shed one connection it can spare (its oldest idle one), and
// looks again after a pause that doubles from kFirstPauseSeconds up to
// kLongestPauseSeconds while the descriptors stay short; the first accept that succeeds
// ends the pauses. The pauses run on the loop's clock.

#include "platform/foundation/RunLoop.h"

#include <cstddef>
#include <functional>

namespace foundation {

class SocketListener {
public:
    static constexpr double kFirstPauseSeconds = 0.01;
    static constexpr double kLongestPauseSeconds = 1;

    using Accepted = std::function<void(int fd)>;
    // Closes one connection the server can spare, to free its descriptor; false when it
    // has none to spare.
    using Shed = std::function<bool()>;

    // Watches `fd` (listening, non-blocking; owned from now on) on the main run loop.
    SocketListener(int fd, Accepted accepted, Shed shed);
    ~SocketListener();
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    // How many times the listener found the descriptors short, for tests.
    std::size_t shortages() const { return m_shortages; }

private:
    void acceptAll();
    void pauseForDescriptors();
    void watch();

    int m_fd;
    Accepted m_accepted;
    Shed m_shed;
    RunLoop::SourceId m_source = 0;
    RunLoop::TimerId m_timer = 0;
    double m_pause = kFirstPauseSeconds;
    std::size_t m_shortages = 0;
};

} // namespace foundation
