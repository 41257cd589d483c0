#pragma once

// What the device's tools and tests see of the notes framework beyond the phone's API:
// every stored note, the change log, and each save as it returns.

#include "platform/device/ErrorOr.h"
#include "platform/foundation/NSString.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace notes {

class NoteRecords {
public:
    // What watches the saves of every note context of the process, for the device's own
    // tools: called on the saving thread with each save's result, as the save returns.
    using SaveObserver = std::function<void(const device::ErrorOr<void>& result)>;
    static void setSaveObserver(SaveObserver observer);

    struct StoredNote {
        std::int64_t integerId = 0;
        foundation::NSString store, title, summary, content;
        double creationDate = 0, modificationDate = 0; // seconds since 2001-01-01
    };
    // Every note of the device, oldest first (for `vellora notes`). The readers use a
    // read-only connection of their own: they see the last committed save, never wait
    // for one under way, and never hold one up.
    static device::ErrorOr<std::vector<StoredNote>> allNotes();
    // The change log, oldest first: "insert Note 1", "insert NoteBody 1", ...
    static device::ErrorOr<std::vector<std::string>> changeLog();
};

} // namespace notes
