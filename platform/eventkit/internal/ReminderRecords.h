#pragma once

// What the device's tools and tests see of EventKit beyond the phone's API: every stored
// reminder, the access requests as they are asked for and answered, and a wait for the
// completions still under way.

#include "platform/device/ErrorOr.h"
#include "platform/foundation/NSString.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace eventkit {

class ReminderRecords {
public:
    struct StoredReminder {
        foundation::NSString title;
        foundation::NSString list;
        double creationDate = 0; // seconds since 1970, on the device clock
    };
    // Every reminder of the device, oldest first (for `vellora reminders`), read on a
    // read-only connection of its own: the last committed save, never holding one up.
    static device::ErrorOr<std::vector<StoredReminder>> allReminders();
    // Blocks until every access completion started so far has run, or `seconds` passed.
    static bool waitForPendingCompletions(double seconds);

    // What watches the access requests of every store of the process, for the device's
    // own tools (what became of each share, and what was left at exit).
    struct CompletionReport {
        std::uint64_t tag = 0; // what accessRequested answered for this request
        bool granted = false;
        int saved = 0; // reminders the completion saved
        int failed = 0; // saves that failed
        std::optional<device::Error> lastFailure;
    };
    struct AccessObserver {
        // On the asking thread, as access is asked for: the tag the report will carry.
        std::function<std::uint64_t()> accessRequested;
        // On the thread the completion ran on, once it has run.
        std::function<void(const CompletionReport&)> completionFinished;
    };
    // Replaces the observer; set it before any access is asked for.
    static void setAccessObserver(AccessObserver observer);
};

} // namespace eventkit
