#pragma once

// What the fuzz targets check besides the absence of crashes.
//
// The targets' own checks carry no coverage (VELLORA_FUZZ_CHECKING): the edges of a check
// say nothing of the code under test, and their counters and comparison hooks would cost
// as much as that code.

#include <cstdio>
#include <cstdlib>

#define VELLORA_FUZZ_CHECKING __attribute__((no_sanitize("coverage")))

namespace vellora::fuzz {

// Ends the run, naming what did not hold; libFuzzer keeps the input.
VELLORA_FUZZ_CHECKING inline void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

} // namespace vellora::fuzz
