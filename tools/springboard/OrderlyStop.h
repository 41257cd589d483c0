#pragma once

// How springboard ends: on SIGTERM or SIGINT (through a pipe the signal handler writes,
// read as an fd source of the main run loop) or the control command `quit` (`vellora
// device stop`), it first finishes the work it has accepted. The share center takes no
// new senders (its socket is removed, so a sender is told at once that nobody serves),
// every message already sent to it is handled, and EventKit's worker saves what it holds;
// then the run loop stops. Within kDrainSeconds at most: what is still waiting then is
// counted as not written. springboard's log says how many reminders and notes were written
// and how many could not be.

namespace springboard {

inline constexpr double kDrainSeconds = 8;

// Installs the signal handlers and the quit command. Call before running the loop.
void handleStopRequests();

// The last line of springboard's log, once the loop has stopped.
void logWhatWasDone();

} // namespace springboard
