#pragma once

// Test seams of NSData's fetch: a shorter time-out or a lower longest body for the test's
// process, put back to the device's own when the seam goes out of scope.

#include <cstddef>

namespace foundation::testing {

class ScopedFetchTimeout {
public:
    explicit ScopedFetchTimeout(double seconds);
    ~ScopedFetchTimeout();
    ScopedFetchTimeout(const ScopedFetchTimeout&) = delete;
    ScopedFetchTimeout& operator=(const ScopedFetchTimeout&) = delete;
    void set(double seconds);
};

class ScopedMaximumResponseLength {
public:
    explicit ScopedMaximumResponseLength(std::size_t bytes);
    ~ScopedMaximumResponseLength();
    ScopedMaximumResponseLength(const ScopedMaximumResponseLength&) = delete;
    ScopedMaximumResponseLength& operator=(const ScopedMaximumResponseLength&) = delete;
    void set(std::size_t bytes);
};

} // namespace foundation::testing
