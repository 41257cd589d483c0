/*
 * Keeps the first stop signal in a flag for the verb to poll, and sends SIGTERM to one registered
 * process whichever signal came.
 */
#include "tools/vellora/StopSignals.h"

#include <atomic>
#include <csignal>
#include <cstring>

namespace vellora::cli {

namespace {

volatile std::sig_atomic_t s_received = 0;
std::atomic<pid_t> s_forwardTo { 0 };
std::atomic<bool> s_watching { false };
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

void onStopSignal(int signal)
{
    if (s_received == 0)
        s_received = signal;
    if (pid_t pid = s_forwardTo.load(); pid > 0)
        ::kill(pid, SIGTERM);
}

} // namespace

void StopSignals::watch()
{
    if (s_watching.exchange(true))
        return;
    struct sigaction action { };
    action.sa_handler = &onStopSignal;
    sigemptyset(&action.sa_mask);
    // Reads and waits go on after the handler: the child's end is what the verb waits for.
    action.sa_flags = SA_RESTART;
    // Unblocked only once the handlers stand, so a signal already pending is noted instead of
    // ending the process.
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
        ::sigaction(signal, &action, nullptr);
        sigaddset(&stopping, signal);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
}

int StopSignals::received()
{
    return s_received;
}

void StopSignals::forwardTo(pid_t pid)
{
    // Storing before reading the flag mirrors the handler, which sets the flag before reading the
    // pid: a signal landing in between is still passed on, perhaps twice.
    s_forwardTo.store(pid);
    if (pid > 0 && s_received != 0)
        ::kill(pid, SIGTERM);
}

std::string StopSignals::name(int signal)
{
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

} // namespace vellora::cli
