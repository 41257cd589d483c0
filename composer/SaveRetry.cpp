#include "composer/SaveRetry.h"

#include <cstdio>
#include <thread>

namespace vellora::composer {

foundation::ErrorOr<void> saveWithRetries(
    const SaveRetry& retry, const char* what, const std::function<foundation::ErrorOr<void>()>& save)
{
    foundation::ErrorOr<void> result = foundation::Error { "no try was made" };
    for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
        if (attempt > 1)
            std::this_thread::sleep_for(retry.pause * attempt);
        result = save();
        if (result)
            return result;
    }
    std::fprintf(stderr, "VelloraComposer: %s was not saved in %d tries: %s\n", what, retry.attempts,
        result.error().message.c_str());
    return result;
}

} // namespace vellora::composer
