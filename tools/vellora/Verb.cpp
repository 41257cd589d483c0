#include "tools/vellora/Verb.h"

#include "platform/device/DeviceRoot.h"
#include "shared/Names.h"
#include "tools/common/DeviceProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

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

namespace {

// The verbs that change nothing of the device: shown state, and the stop.
bool readsOnly(const std::string& verbName)
{
    static const std::vector<std::string> verbs = { "device status", "device get", "device stop", "notes",
        "reminders", "pasteboard", "log", "screen", "settings", "menu" };
    return std::find(verbs.begin(), verbs.end(), verbName) != verbs.end();
}

} // namespace

int prepareDeviceFor(const std::string& verbName)
{
    // Every verb works on a fresh root; reset alone must not install what it is about to
    // delete (nor mark a folder that is no device root as one), the demo makes a root of
    // its own, and a sample archive is only a file. And on a device that runs: every verb
    // but the device's own life and facts starts springboard when it is not running.
    bool ownsNoDevice = verbName == "demo" || verbName == "sample-archive";
    if (ownsNoDevice)
        return kOk;
    // A root that is not the person's own is one to choose anew; one that cannot be read
    // at all is a failure of the machine.
    if (auto ours = device::checkDeviceRoot(); !ours)
        return ours.error().systemError != 0 ? deviceFailure(ours.error().message)
                                             : badUsage(ours.error().message);
    bool starts = !verbName.starts_with("device");
    bool mustStart = starts && !device::springboardStatus().running;
    bool installs = verbName != "device reset"
        && !(readsOnly(verbName) && !mustStart && device::isDeviceRootInstalled());
    if (installs) {
        if (auto installed = device::installDeviceRoot(); !installed)
            return deviceFailure(installed.error().message);
    }
    if (starts) {
        if (auto started = device::startSpringboardUnlessRunning(); !started)
            return deviceFailure(started.error().message);
    }
    return kOk;
}

// The host's settings file as the plug-in in the app reads it. Where it cannot be read as
// a file the plug-in goes on silently with its defaults, as on the phone; the verbs that
// play the person tell it, in the words of the settings verbs, and go no further.
std::optional<std::string> unreadableSettingsFile()
{
    namespace fs = std::filesystem;
    const fs::path path = device::DeviceRoot::resolve(vellora::kSettingsFilePath);
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    std::string reason;
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    if (error)
        reason = path.string() + " cannot be read: " + error.message();
    else if (fs::is_directory(status))
        reason = path.string() + " is a folder, not a file";
    else if (!fs::is_regular_file(status))
        reason = path.string() + " is not a regular file";
    else if (::access(path.c_str(), R_OK) != 0)
        reason = path.string() + " cannot be read: " + std::strerror(errno);
    else
        return std::nullopt;
    return "the settings file cannot be read: " + reason;
}

const std::vector<std::string>& serviceNames()
{
    static const std::vector<std::string> names
        = { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo", "Mail", "Message", "Notes", "Reminders" };
    return names;
}

std::string joinedWords(const std::vector<std::string>& words, const std::string& separator)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : separator) + word;
    return text;
}

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Levenshtein distance, letters compared without case.
std::size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

std::string nearestWord(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string best;
    std::size_t bestDistance = 0;
    for (const auto& candidate : candidates) {
        std::size_t distance = editDistance(word, candidate);
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    std::size_t allowed = std::max<std::size_t>(1, std::max(word.size(), best.size()) / 3);
    return !best.empty() && bestDistance <= allowed ? best : std::string();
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
