/*
 * Scoped overrides of fetch settings for tests, written through static FetchSettings setters, so
 * they reach beyond the object that sets them.
 */
#include "platform/foundation/testing/FetchSeams.h"

#include "platform/foundation/internal/FetchSettings.h"

namespace foundation::testing {

ScopedFetchTimeout::ScopedFetchTimeout(double seconds)
{
    set(seconds);
}

ScopedFetchTimeout::~ScopedFetchTimeout()
{
    // Sets 0, not the value found at construction: when nested scopes are used, the inner one's
    // end also drops the outer one's value.
    FetchSettings::setTimeoutInterval(0);
}

void ScopedFetchTimeout::set(double seconds)
{
    FetchSettings::setTimeoutInterval(seconds);
}

ScopedMaximumResponseLength::ScopedMaximumResponseLength(std::size_t bytes)
{
    set(bytes);
}

ScopedMaximumResponseLength::~ScopedMaximumResponseLength()
{
    FetchSettings::setMaximumResponseLength(0);
}

void ScopedMaximumResponseLength::set(std::size_t bytes)
{
    FetchSettings::setMaximumResponseLength(bytes);
}

} // namespace foundation::testing
