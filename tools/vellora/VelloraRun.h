#pragma once

// This build's `vellora` run as a child with some words, what it prints collected: the tour
// runs its steps so, and the browser view reads the device and acts on it so, through the
// very verbs a person types.

#include "tools/common/ChildProcess.h"

#include <string>
#include <vector>

namespace vellora::cli {

using VelloraRun = ChildProcess::Run;

// Runs this build's `vellora` with `words` (standard input empty) and collects what it prints.
// With `startsNothing`, the run only reads: a verb that would install the root or start
// springboard fails instead ($VELLORA_STARTS_NOTHING), so that a reader racing a reset never
// brings back, half made, the device being taken away.
VelloraRun runVellora(const std::vector<std::string>& words, bool startsNothing = false);

} // namespace vellora::cli
