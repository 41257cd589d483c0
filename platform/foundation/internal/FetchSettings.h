#pragma once

// The device's side of NSData's fetch: its time-out and longest body, and an observer of
// the fetches under way. None of it is the phone's API: the tools set them (a shorter
// time-out for their own tests, the fetches shown to the person), and the tests through
// platform/foundation/testing/FetchSeams.h.

#include <cstddef>
#include <functional>
#include <string>

namespace foundation {

struct FetchReport {
    std::string address;
    bool done = false; // false as the fetch starts, true as it ends
    std::size_t bytes = 0;
    std::string error; // empty when the body arrived
    bool timedOut = false;
};

class FetchSettings {
public:
    // The time-out of a whole fetch: 60 seconds unless set; 0 or less restores it.
    static double timeoutInterval();
    static void setTimeoutInterval(double seconds);

    // The longest body a fetch accepts: 256 MiB unless set; 0 restores it.
    static std::size_t maximumResponseLength();
    static void setMaximumResponseLength(std::size_t bytes);

    // Hears of each fetch as it starts and as it ends; empty for none. Without one a
    // fetch costs nothing more.
    static void setObserver(std::function<void(const FetchReport&)> observer);
};

} // namespace foundation
