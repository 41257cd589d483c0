#pragma once

// Saving to a store again when it refuses: a database held by another process past its
// busy wait, or a disk that was full a moment ago, may take the next try. What still fails
// after the last try is written to springboard's log (its standard error), so that no
// note or reminder is lost unseen.

#include "platform/foundation/ErrorOr.h"

#include <chrono>
#include <functional>

namespace vellora::composer {

struct SaveRetry {
    int attempts;
    // The pause before try n (n from 2) is n times this.
    std::chrono::milliseconds pause;
};

// Runs `save` until it succeeds or the tries run out; answers its last result. A last
// failure is logged as "<what> was not saved in N tries: <reason>".
foundation::ErrorOr<void> saveWithRetries(
    const SaveRetry& retry, const char* what, const std::function<foundation::ErrorOr<void>()>& save);

} // namespace vellora::composer
