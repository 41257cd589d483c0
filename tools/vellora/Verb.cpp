#include "tools/vellora/Verb.h"

#include <algorithm>
#include <iostream>

namespace vellora::cli {

namespace {

// Function-local: verbs register from static objects of other files, in any order.
std::vector<RegisteredVerb>& registry()
{
    static std::vector<RegisteredVerb> s_verbs;
    return s_verbs;
}

} // namespace

int badUsage(const std::string& message)
{
    std::cerr << "vellora: " << message << '\n';
    return kBadUsage;
}

int deviceFailure(const std::string& message)
{
    std::cerr << "vellora: " << message << '\n';
    return kDeviceFailure;
}

Verb::Verb(std::string name, std::string usage, std::function<int(const Invocation&)> run)
{
    registry().push_back({ std::move(name), std::move(usage), std::move(run) });
}

std::vector<RegisteredVerb> registeredVerbs()
{
    std::vector<RegisteredVerb> verbs = registry();
    std::stable_sort(
        verbs.begin(), verbs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return verbs;
}

} // namespace vellora::cli
