#include "platform/device/Environment.h"

#include <cstdio>
#include <cstdlib>

namespace device {

namespace {

constinit FactsSource s_source {};

// A question before the facts are installed is a fault of the platform's own start-up,
// never of its caller: say so loudly instead of answering with a made-up fact.
const FactsSource& source()
{
    if (!s_source.cfVersion) {
        std::fputs("platform: the device facts were asked before they were installed\n", stderr);
        std::abort();
    }
    return s_source;
}

} // namespace

void Environment::setFactsSource(const FactsSource& source)
{
    s_source = source;
}

double Environment::cfVersion()
{
    return source().cfVersion();
}

std::string Environment::language()
{
    return source().language();
}

std::string Environment::locale()
{
    return source().locale();
}

std::optional<double> Environment::fixedClock()
{
    return source().fixedClock();
}

} // namespace device
