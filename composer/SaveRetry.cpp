#include "composer/SaveRetry.h"

#include <cstdio>
#include <thread>

namespace vellora::composer {

bool saveWithRetries(const SaveRetry& retry, const char* what, const SaveTry& save)
{
    std::optional<std::string> failure = "no try was made";
    for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
        if (attempt > 1)
            std::this_thread::sleep_for(retry.pause * attempt);
        failure = save();
        if (!failure)
            return true;
    }
    std::fprintf(stderr, "VelloraComposer: %s was not saved in %d tries: %s\n", what, retry.attempts,
        failure->c_str());
    return false;
}

} // namespace vellora::composer
