// The verbs that drive an app and the Settings app: `vellora menu` and `vellora settings
// [set|unset]`. Each runs the device's `app` or `settings` process for
// the current root (springboard started first) and hands on its output and exit status.

#include "platform/device/DeviceRoot.h"
#include "shared/Names.h"
#include "tools/common/DeviceProcess.h"
#include "tools/vellora/DeviceTools.h"
#include "tools/common/SelectionWords.h"
#include "tools/vellora/StopSignals.h"
#include "tools/vellora/Verb.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace vellora::cli {

namespace {

// The keys `settings set` and `settings unset` accept: the enable flags first, then the two
// limits. checkKey searches this list and also prints it in its error, so a key left out here is
// refused by both verbs.
std::vector<std::string> settingsKeys()
{
    std::vector<std::string> keys;
    for (const auto& key : settings::enableKeys)
        keys.push_back(key.UTF8String());
    keys.push_back(settings::imageLimit.UTF8String());
    keys.push_back(settings::linkLimit.UTF8String());
    return keys;
}

// Decides which kind of value a key takes: a key from enableKeys is a switch, and checkValue
// treats whatever else it is given as a limit.
bool isFlagKey(const std::string& key)
{
    for (const auto& flag : settings::enableKeys) {
        if (flag.UTF8String() == key)
            return true;
    }
    return false;
}

// Runs the device's `tool` on the current root with `words`, springboard started first.
int runTool(const std::string& tool, const std::vector<std::string>& words)
{
    if (auto started = device::startSpringboardUnlessRunning(); !started)
        return deviceFailure(started.error().message);
    int status = DeviceTools::run(tool, words);
    // Asked once the tool has returned. The note goes to stderr, so stdout holds just what the
    // tool printed, and the tool's own status is still handed back.
    if (int signal = StopSignals::received())
        std::cerr << "vellora: stopped by " << StopSignals::name(signal) << "; the " << tool
                  << " process was stopped with it\n";
    return status;
}

// Checks the words of the selection before the state of the device, so a mistyped command is
// answered without starting springboard.
int menu(const Invocation& invocation)
{
    if (invocation.args.empty())
        return badUsage("menu needs a selection: menu --text STR (or --web, --webarchive, --image, --url)");
    if (auto problem = SelectionWords::check(invocation.args))
        return badUsage(*problem);
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    if (auto unreadable = unreadableSettingsFile())
        return deviceFailure(*unreadable);
    std::vector<std::string> words = { "menu" };
    if (invocation.json)
        words.push_back("--json");
    // The selection follows the tool's own words: `menu --text Hi` with --json reaches the app as
    // menu, --json, --text, Hi.
    words.insert(words.end(), invocation.args.begin(), invocation.args.end());
    return runTool("app", words);
}

int showSettings(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("settings takes no words (or: settings set KEY VALUE, settings unset KEY)");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    return runTool("settings",
        invocation.json ? std::vector<std::string> { "show", "--json" }
                        : std::vector<std::string> { "show" });
}

// Answers the error text for an unknown key, or nothing for a known one. It has to run before
// checkValue, which would take an unknown key for a limit.
std::optional<std::string> checkKey(const std::string& key)
{
    auto keys = settingsKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        std::string near = nearestWord(key, keys);
        return "unknown settings key \"" + key + "\"; " + (near.empty() ? "" : "did you mean " + near + "? ")
            + "use one of " + joinedWords(keys);
    }
    return std::nullopt;
}

// Answers the error text for a value that does not suit the key, or nothing when it does. The key
// must have passed checkKey.
std::optional<std::string> checkValue(const std::string& key, const std::string& value)
{
    if (isFlagKey(key)) {
        if (value != "true" && value != "false")
            return key + " takes true or false, not \"" + value + "\"";
        return std::nullopt;
    }
    std::int64_t number = 0;
    // from_chars stops at the first character that is no digit, so `end` must have reached the end
    // of the value: "12x" reads as 12 but is refused. An empty value gives an error, and
    // 2147483648 fits the 64-bit number but not the range.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < -1
        || number > std::numeric_limits<std::int32_t>::max())
        return key + " takes an integer: -1 for no limit, 0 for none, or a count up to 2147483647; not \""
            + value + "\"";
    return std::nullopt;
}

// Key and value are checked before ready() and before a process runs, so a wrong word changes
// nothing on the device.
int setSetting(const Invocation& invocation)
{
    const auto& args = invocation.args;
    if (args.size() != 2)
        return badUsage("settings set takes a key and a value: settings set AMPluginEnabled-VLTwitter false");
    if (auto problem = checkKey(args[0]))
        return badUsage(*problem);
    if (auto problem = checkValue(args[0], args[1]))
        return badUsage(*problem);
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    int status = runTool("settings", { "set", args[0], args[1] });
    // The JSON line appears once the tool has succeeded. Parsing the word gives a typed value:
    // "false" is printed as the boolean false, not as a string.
    if (status == kOk && invocation.json)
        std::cout << nlohmann::json { { "key", args[0] }, { "value", nlohmann::json::parse(args[1]) } }.dump(
            2) << '\n';
    return status;
}

int unsetSetting(const Invocation& invocation)
{
    const auto& args = invocation.args;
    if (args.size() != 1)
        return badUsage("settings unset takes one key: settings unset VelloraImages");
    if (auto problem = checkKey(args[0]))
        return badUsage(*problem);
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    int status = runTool("settings", { "unset", args[0] });
    // A null value tells a script that the key was removed, in the same shape as the answer of
    // `settings set`.
    if (status == kOk && invocation.json)
        std::cout << nlohmann::json { { "key", args[0] }, { "value", nullptr } }.dump(2) << '\n';
    return status;
}

// These objects are constructed during static initialisation, which hands Verb each name, usage
// line and handler. The two-word names are verbs of their own, so `settings set KEY VALUE` reaches
// setSetting with two words in args.
const Verb s_menu("menu", "menu SELECTION...   the entries the selection menu offers: title, action", &menu);
const Verb s_settings("settings", "settings   the plug-in's page in the Settings app", &showSettings);
const Verb s_settingsSet("settings set", "settings set KEY VALUE   change a row of the page", &setSetting);
const Verb s_settingsUnset(
    "settings unset", "settings unset KEY   remove a key from the settings file", &unsetSetting);

} // namespace

} // namespace vellora::cli
