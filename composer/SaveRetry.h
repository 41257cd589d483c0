#pragma once

// Saving to a store again when it refuses: a database held by another process past its
// busy wait, or a disk that was full a moment ago, may take the next try. What still fails
// after the last try is written to springboard's log (its standard error), so that no
// note or reminder is lost unseen.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vellora::composer {

struct SaveRetry {
    int attempts;
    // The pause before try n (n from 2) is n times this.
    std::chrono::milliseconds pause;
};

// One try: nothing when it saved, else why not.
using SaveTry = std::function<std::optional<std::string>()>;

// Runs `save` until it succeeds or the tries run out; answers whether it saved. A last
// failure is logged as "<what> was not saved in N tries: <reason>".
bool saveWithRetries(const SaveRetry& retry, const char* what, const SaveTry& save);

} // namespace vellora::composer
