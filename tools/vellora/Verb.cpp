#include "tools/vellora/Verb.h"

#include "platform/device/DeviceRoot.h"
#include "shared/Names.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TerminalText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// A message may quote what the person typed or a file's name: shown, never obeyed.
int badUsage(const std::string& message)
{
    std::cerr << "vellora: " << TerminalText::escaped(message) << '\n';
    return kBadUsage;
}

int deviceFailure(const std::string& message)
{
    std::cerr << "vellora: " << TerminalText::escaped(message) << '\n';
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
    // A reader of the view's: it reads what runs, and brings back nothing that was stopped.
    const char* startsNothing = std::getenv("VELLORA_STARTS_NOTHING");
    if (startsNothing && *startsNothing && (mustStart || !device::isDeviceRootInstalled()))
        return deviceFailure("the device is not running, and the view's reading starts nothing");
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

// The optimal string alignment distance (Levenshtein's, where two neighbours swapped cost
// one edit, as a slip of the fingers does), letters compared without case.
std::size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({ d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost });
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The edits a word of this length may be off and still be taken for a slip: one up to
// seven letters, one more for every four after (a long key such as VelloraImages may
// lose a letter and swap two).
std::size_t editsAllowed(std::size_t length)
{
    return length < 8 ? 1 : 1 + (length - 4) / 4;
}

} // namespace

std::string nearestWord(const std::string& word, const std::vector<std::string>& candidates)
{
    // Longer than any candidate by far is no slip; and the table would be large.
    constexpr std::size_t kLongestWord = 64;
    if (word.empty() || word.size() > kLongestWord)
        return {};
    std::string best;
    std::size_t bestDistance = 0;
    for (const auto& candidate : candidates) {
        std::size_t distance = editDistance(word, candidate);
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // The shorter of the two decides: a short word could become any short candidate.
    std::size_t allowed = editsAllowed(std::min(word.size(), best.size()));
    return !best.empty() && bestDistance <= allowed && bestDistance < word.size() ? best : std::string();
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
