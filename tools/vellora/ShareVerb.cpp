// `vellora share SERVICE [--progress] [--wait] SELECTION...`: the person picks SERVICE's
// entry of the selection menu in an `app` process. The phone never reports back to the
// app, so the command watches for the person: the image fetches and what the app tells of
// its send (through the event pipe only this command asks the app for), and then what
// springboard did with this very request, which springboard keeps by its sender.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/FetchSettings.h"
#include "shared/Names.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/PollBackoff.h"
#include "tools/vellora/DeviceTools.h"
#include "tools/common/SelectionWords.h"
#include "tools/vellora/Verb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace vellora::cli {

namespace {

using appsupport::CPDistributedMessagingCenter;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the command watches for springboard's answer once the app has sent.
constexpr auto kOutcomeDeadline = std::chrono::seconds(10);
// The longest pause between two looks at the device.
constexpr auto kLongestPoll = std::chrono::milliseconds(40);

std::size_t utf16Length(const std::string& utf8)
{
    std::size_t length = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        if ((byte & 0xC0) != 0x80)
            length += byte >= 0xF0 ? 2 : 1;
    }
    return length;
}

std::string counted(std::size_t count, const std::string& one, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::size_t listSize(const json& value, const std::string& key)
{
    return value.contains(key) && value[key].is_array() ? value[key].size() : 0;
}

std::string textOf(const json& value, const std::string& key)
{
    return value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : std::string();
}

std::string composerLine(const json& composer)
{
    std::string kind = textOf(composer, "kind");
    if (kind == "social")
        return "post sheet open: "
            + counted(utf16Length(textOf(composer, "initialText")), "character", "characters") + ", "
            + counted(listSize(composer, "urls"), "link", "links") + ", "
            + counted(listSize(composer, "images"), "image", "images");
    if (kind == "mail") {
        std::string body
            = composer.contains("htmlBody") ? textOf(composer, "htmlBody") : textOf(composer, "body");
        return "mail composer open: " + counted(utf16Length(body), "character", "characters") + " of body, "
            + counted(listSize(composer, "attachments"), "attachment", "attachments");
    }
    if (kind == "message")
        return "message composer open: "
            + counted(utf16Length(textOf(composer, "body")), "character", "characters") + ", "
            + counted(listSize(composer, "attachments"), "attachment", "attachments");
    return kind + " composer open";
}

struct Outcome {
    bool arrived = false;
    std::string line;
};

// springboard's record of the request the app `sender` sent, or null when it does not
// answer.
json askOutcome(const CPDistributedMessagingCenter::MessageSender& sender)
{
    auto reply = device::sendControlCommand(
        "springboard", "outcome", { std::to_string(sender.pid), std::to_string(sender.startTime) }, 2);
    if (!reply || !reply->ok)
        return nullptr;
    json outcome = json::parse(reply->output, nullptr, false);
    return outcome.is_object() ? outcome : json();
}

// What became of this share's own request: springboard keeps it by sender (the app's pid
// and start time), so shares that run beside it tell theirs apart.
Outcome watchOutcome(const CPDistributedMessagingCenter::MessageSender& app)
{
    auto deadline = Clock::now() + kOutcomeDeadline;
    PollBackoff untilFinal(kLongestPoll);
    json last;
    for (;;) {
        json outcome = askOutcome(app);
        if (outcome.is_null() && !device::springboardStatus().running)
            return { false, "lost: springboard is not running" };
        if (outcome.value("known", false)) {
            last = outcome;
            if (outcome.value("final", false)) {
                const json& composer = outcome["composer"];
                bool arrived = outcome.value("arrived", false);
                return { arrived, composer.is_object() ? composerLine(composer) : textOf(outcome, "line") };
            }
        }
        if (Clock::now() >= deadline)
            break;
        untilFinal.pause();
    }
    if (last.is_null())
        return { false, "lost: springboard received no request" };
    return { false, "nothing came of it: springboard received the request and showed or wrote nothing" };
}

std::string seconds(double value)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value << " s";
    return text.str();
}

// One line for the end of a fetch: "image 2: 5120 bytes in 1.0 s".
std::string fetchLine(std::size_t number, const json& event)
{
    std::string line = "image " + std::to_string(number) + ": ";
    double took = event.value("seconds", 0.0);
    if (event.contains("bytes"))
        return line + std::to_string(event["bytes"].get<std::size_t>()) + " bytes in " + seconds(took);
    if (event.value("timedOut", false))
        return line + "timed out after " + seconds(took) + " (the fetch time-out is "
            + seconds(event.value("timeoutSeconds", foundation::FetchSettings::timeoutInterval())) + ")";
    return line + "failed after " + seconds(took) + ": " + textOf(event, "error");
}

struct ShareWords {
    std::string service;
    std::vector<std::string> selection;
    bool progress = false;
    bool wait = false;
};

int share(const Invocation& invocation)
{
    ShareWords words;
    // The value of a selection word stays a value, even one that reads "--wait".
    auto takesValue = [](const std::string& word) {
        return word == "--text" || word == "--text-file" || word == "--web" || word == "--page-url"
            || word == "--charset" || word == "--webarchive" || word == "--image" || word == "--url";
    };
    for (std::size_t i = 0; i < invocation.args.size(); ++i) {
        const std::string& word = invocation.args[i];
        if (word == "--progress") {
            words.progress = true;
        } else if (word == "--wait") {
            words.wait = true;
        } else if (words.service.empty()) {
            words.service = word;
        } else {
            words.selection.push_back(word);
            if (takesValue(word) && i + 1 < invocation.args.size())
                words.selection.push_back(invocation.args[++i]);
        }
    }
    if (words.service.empty())
        return badUsage(
            "share needs a service and a selection: share SERVICE SELECTION... ('vellora help share')");
    const auto& services = serviceNames();
    if (std::find(services.begin(), services.end(), words.service) == services.end()) {
        std::string near = nearestWord(words.service, services);
        return badUsage("unknown service \"" + words.service + "\"; use one of " + joinedWords(services)
            + (near.empty() ? "" : " (did you mean " + near + "?)"));
    }
    if (words.selection.empty())
        return badUsage("share needs a selection after the service: share " + words.service + " --text STR");
    if (auto problem = SelectionWords::problem(words.selection))
        return badUsage(*problem);
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    if (auto unreadable = unreadableSettingsFile())
        return deviceFailure(*unreadable);

    bool progress = words.progress || ::isatty(STDERR_FILENO);
    bool watch = progress || words.wait || invocation.json;
    bool tell = progress || (words.wait && !invocation.json);

    std::vector<std::string> appWords = { "share", words.service };
    appWords.insert(appWords.end(), words.selection.begin(), words.selection.end());
    json fetches = json::array();
    json events = json::array();
    std::optional<Outcome> fatal;
    std::size_t started = 0;
    auto onEvent = [&](const json& event) {
        // What the app tells of its send and of the pasteboard; a fatal one ends the share.
        if (event.contains("kind")) {
            std::string line = textOf(event, "line");
            events.push_back({ { "kind", textOf(event, "kind") }, { "line", line },
                { "fatal", event.value("fatal", false) } });
            if (!event.value("fatal", false)) {
                if (tell)
                    std::cerr << line << '\n';
            } else if (!fatal) {
                fatal = Outcome { false, line };
                // A send nobody took, with springboard gone, is told by its cause.
                if (textOf(event, "kind") == "send" && !device::springboardStatus().running)
                    fatal->line = "lost: springboard is not running";
            }
            return;
        }
        if (!event.value("done", false)) {
            ++started;
            if (progress)
                std::cerr << "image " << started << ": fetching " << textOf(event, "address") << '\n';
            return;
        }
        json fetch = { { "address", textOf(event, "address") }, { "seconds", event.value("seconds", 0.0) } };
        if (event.contains("bytes"))
            fetch["bytes"] = event["bytes"];
        else
            fetch["error"] = textOf(event, "error");
        fetch["timedOut"] = event.value("timedOut", false);
        fetches.push_back(fetch);
        if (progress)
            std::cerr << fetchLine(started, event) << '\n';
    };
    // The app's start time is read while it runs (it is reaped only at the end), so that
    // its pid, used again by then, names no other process.
    CPDistributedMessagingCenter::MessageSender app;
    auto onStarted = [&](int pid) {
        app.pid = pid;
        app.startTime = CPDistributedMessagingCenter::processStartTime(pid);
    };
    int status = DeviceTools::run("app", appWords, watch ? onEvent : DeviceTools::EventHandler(),
        watch ? onStarted : DeviceTools::StartHandler());
    if (!watch)
        return status;
    if (status != kOk && !fatal)
        return status;

    Outcome outcome = fatal ? *fatal : watchOutcome(app);
    if (invocation.json) {
        json document = { { "service", words.service }, { "fetches", fetches }, { "events", events },
            { "outcome", outcome.line }, { "arrived", outcome.arrived } };
        std::cout << document.dump(2) << '\n';
    }
    if (tell)
        std::cerr << outcome.line << '\n';
    if (fatal && words.wait)
        return kDeviceFailure;
    return words.wait && !outcome.arrived ? kDeviceFailure : status;
}

const Verb s_share("share",
    "share SERVICE [--progress] [--wait] SELECTION...   pick SERVICE's entry of the selection menu", &share);

} // namespace

} // namespace vellora::cli
