#pragma once

// The signals that ask `vellora` to stop (TERM, INT, HUP) while a verb drives a process of
// the device for the person. The person who stops the command stops what it started: the
// device process of the verb is sent TERM at once (an `app` puts the pasteboard back first
// and sends nothing), and the verb ends saying so, with exit status 128 + the signal. An
// INT that the shell set to be ignored (a job started in the background) counts as well:
// `kill -INT` names this process, not a keyboard.
//
// The handler only notes the signal and passes it on; the verb reads it on its own thread.

#include <string>
#include <sys/types.h>

namespace vellora::cli {

class StopSignals {
public:
    // From now on a stopping signal is noted instead of ending the process, and passed on
    // to the device process forwardTo() names. Idempotent.
    static void watch();
    // The first stopping signal that came since watch(), or 0.
    static int received();
    // The device process to pass a stopping signal on to (0: none). One that came before
    // is passed on at once.
    static void forwardTo(pid_t pid);
    // "SIGTERM" for SIGTERM.
    static std::string name(int signal);
};

} // namespace vellora::cli
