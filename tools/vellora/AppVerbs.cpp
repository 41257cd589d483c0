// The verbs that drive an app and the Settings app: `vellora menu`, `vellora share` and
// `vellora settings [set|unset]`. Each runs the device's `app` or `settings` process for
// the current root (springboard started first) and hands on its output and exit status.

#include "platform/device/DeviceRoot.h"
#include "shared/Names.h"
#include "tools/common/DeviceProcess.h"
#include "tools/vellora/Verb.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vellora::cli {

namespace {

const std::vector<std::string>& serviceNames()
{
    static const std::vector<std::string> names
        = { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo", "Mail", "Message", "Notes", "Reminders" };
    return names;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

std::vector<std::string> settingsKeys()
{
    std::vector<std::string> keys;
    for (const auto& key : settings::enableKeys)
        keys.push_back(key.UTF8String());
    keys.push_back(settings::imageLimit.UTF8String());
    keys.push_back(settings::linkLimit.UTF8String());
    return keys;
}

bool isFlagKey(const std::string& key)
{
    for (const auto& flag : settings::enableKeys) {
        if (flag.UTF8String() == key)
            return true;
    }
    return false;
}

// Runs the device's `tool` on the current root with `words`; its output goes straight to
// ours, its messages under our name. Answers its exit status.
int runTool(const std::string& tool, const std::vector<std::string>& words)
{
    if (auto started = device::ensureSpringboardRunning(); !started)
        return deviceFailure(started.error().message);
    std::vector<std::string> argv = { "vellora", "--root", device::DeviceRoot::current().string() };
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> pointers;
    for (auto& word : argv)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);

    std::string path = device::toolPath(tool).string();
    pid_t pid = 0;
    if (int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, pointers.data(), environ); error != 0)
        return deviceFailure("cannot start " + path + ": " + std::strerror(error));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return deviceFailure("lost the " + tool + " process: " + std::strerror(errno));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return deviceFailure("the " + tool + " process ended by signal " + std::to_string(WTERMSIG(status)));
}

int menu(const Invocation& invocation)
{
    if (invocation.args.empty())
        return badUsage("menu needs a selection: menu --text STR (or --web, --webarchive, --image, --url)");
    std::vector<std::string> words = { "menu" };
    if (invocation.json)
        words.push_back("--json");
    words.insert(words.end(), invocation.args.begin(), invocation.args.end());
    return runTool("app", words);
}

int share(const Invocation& invocation)
{
    const auto& args = invocation.args;
    if (args.empty())
        return badUsage("share needs a service and a selection: share SERVICE SELECTION...");
    if (std::find(serviceNames().begin(), serviceNames().end(), args[0]) == serviceNames().end())
        return badUsage("unknown service \"" + args[0] + "\"; use one of " + joined(serviceNames()));
    if (args.size() < 2)
        return badUsage("share needs a selection after the service: share " + args[0] + " --text STR");
    std::vector<std::string> words = { "share" };
    words.insert(words.end(), args.begin(), args.end());
    return runTool("app", words);
}

int showSettings(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("settings takes no words (or: settings set KEY VALUE, settings unset KEY)");
    return runTool("settings",
        invocation.json ? std::vector<std::string> { "show", "--json" }
                        : std::vector<std::string> { "show" });
}

std::optional<std::string> checkKey(const std::string& key)
{
    auto keys = settingsKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        return "unknown settings key \"" + key + "\"; use one of " + joined(keys);
    return std::nullopt;
}

std::optional<std::string> checkValue(const std::string& key, const std::string& value)
{
    if (isFlagKey(key)) {
        if (value != "true" && value != "false")
            return key + " takes true or false, not \"" + value + "\"";
        return std::nullopt;
    }
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < -1
        || number > std::numeric_limits<std::int32_t>::max())
        return key + " takes an integer: -1 for no limit, 0 for none, or a count up to 2147483647; not \""
            + value + "\"";
    return std::nullopt;
}

int setSetting(const Invocation& invocation)
{
    const auto& args = invocation.args;
    if (args.size() != 2)
        return badUsage("settings set takes a key and a value: settings set AMPluginEnabled-VLTwitter false");
    if (auto problem = checkKey(args[0]))
        return badUsage(*problem);
    if (auto problem = checkValue(args[0], args[1]))
        return badUsage(*problem);
    return runTool("settings", { "set", args[0], args[1] });
}

int unsetSetting(const Invocation& invocation)
{
    const auto& args = invocation.args;
    if (args.size() != 1)
        return badUsage("settings unset takes one key: settings unset VelloraImages");
    if (auto problem = checkKey(args[0]))
        return badUsage(*problem);
    return runTool("settings", { "unset", args[0] });
}

const Verb s_menu("menu", "menu SELECTION...   the entries the selection menu offers: title, action", &menu);
const Verb s_share(
    "share", "share SERVICE SELECTION...   pick SERVICE's entry of the selection menu", &share);
const Verb s_settings("settings", "settings   the plug-in's page in the Settings app", &showSettings);
const Verb s_settingsSet("settings set", "settings set KEY VALUE   change a row of the page", &setSetting);
const Verb s_settingsUnset(
    "settings unset", "settings unset KEY   remove a key from the settings file", &unsetSetting);

} // namespace

} // namespace vellora::cli
