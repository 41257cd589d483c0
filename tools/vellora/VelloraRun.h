#pragma once

// This build's `vellora` run as a child with some words, what it prints collected: the tour
// runs its steps so, and the browser view reads the device and acts on it so, through the
// very verbs a person types.

#include <string>
#include <vector>

namespace vellora::cli {

struct VelloraRun {
    int status = -1; // the exit status; -1 when it could not start or ended by a signal
    std::string out;
    std::string err;
};

// Runs this build's `vellora` with `words` (standard input empty) and collects what it prints.
VelloraRun runVellora(const std::vector<std::string>& words);

} // namespace vellora::cli
