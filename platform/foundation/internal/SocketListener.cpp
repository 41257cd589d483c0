/*
 * The listener waits on either a loop source or a retry timer, not both. watch() arms the source,
 * acceptAll() drains the backlog when it fires, and pauseForDescriptors() swaps it for a timer
 * that leads back to watch(). Both callbacks capture `this`, so the destructor withdraws them
 * before closing the descriptor.
 */
#include "platform/foundation/internal/SocketListener.h"

#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace foundation {

namespace {

bool shortOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

SocketListener::SocketListener(int fd, Accepted accepted, Shed shed)
    : m_fd(fd)
    , m_accepted(std::move(accepted))
    , m_shed(std::move(shed))
{
    watch();
}

SocketListener::~SocketListener()
{
    RunLoop::main().removeFdSource(m_source);
    RunLoop::main().cancelTimer(m_timer);
    ::close(m_fd);
}

void SocketListener::watch()
{
    m_timer = 0;
    m_source = RunLoop::main().addFdSource(m_fd, [this] { acceptAll(); });
}

void SocketListener::acceptAll()
{
    // Stays set even after a later accept succeeds, so one call sheds at most one connection.
    bool shed = false;
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            m_pause = kFirstPauseSeconds;
            m_accepted(fd);
            continue;
        }
        // ECONNABORTED concerns one peer that left early; others may still be queued behind it.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (!shortOfDescriptors(errno))
            return; // EAGAIN: the backlog is empty
        // One connection shed, one more try at once for the descriptor it freed; past
        // that, the listener rests.
        if (!shed && m_shed && m_shed()) {
            shed = true;
            continue;
        }
        pauseForDescriptors();
        return;
    }
}

void SocketListener::pauseForDescriptors()
{
    ++m_shortages;
    RunLoop::main().removeFdSource(m_source);
    m_source = 0;
    m_timer = RunLoop::main().addTimer(RunLoop::Seconds(m_pause), [this] { watch(); });
    // Successive pauses run 0.01, 0.02, 0.04 up to 0.64, then 1, since 1.28 is capped.
    m_pause = std::min(m_pause * 2, kLongestPauseSeconds);
}

} // namespace foundation
