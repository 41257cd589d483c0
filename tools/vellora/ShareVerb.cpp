// `vellora share SERVICE [--progress] [--no-wait] SELECTION...`: the person picks SERVICE's
// entry of the selection menu in an `app` process. The phone never reports back to the
// app, so the command watches for the person: the image fetches and what the app tells of
// its send (through the event pipe only this command asks the app for), and then what
// springboard did with this very request, which springboard keeps by its sender. That
// outcome is the command's answer (exit 1 when the share did not arrive), unless
// --no-wait asks only for the send.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/FetchSettings.h"
#include "shared/Names.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/PollBackoff.h"
#include "tools/vellora/DeviceTools.h"
#include "tools/common/SelectionWords.h"
#include "tools/vellora/StopSignals.h"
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
#include <variant>

namespace vellora::cli {

namespace {

using appsupport::CPDistributedMessagingCenter;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the command watches for springboard's answer once the app has sent.
constexpr auto kOutcomeDeadline = std::chrono::seconds(10);
// The longest pause between two looks at the device.
constexpr auto kLongestPoll = std::chrono::milliseconds(40);

// Counts UTF-16 units without converting the text. A two-byte "é" adds 1, while a four-byte emoji
// adds 2 because it needs a surrogate pair. The input is taken to be valid UTF-8.
std::size_t utf16Length(const std::string& utf8)
{
    std::size_t length = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        // Continuation bytes have the form 10xxxxxx and are skipped, so each character is counted
        // once, at its lead byte.
        if ((byte & 0xC0) != 0x80)
            length += byte >= 0xF0 ? 2 : 1;
    }
    return length;
}

// Only exactly one takes the singular: "1 image", but "0 images" and "2 images".
std::string counted(std::size_t count, const std::string& one, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A missing key and a value that is no list both count as 0, so a composer's description may leave
// the key out.
std::size_t listSize(const json& value, const std::string& key)
{
    return value.contains(key) && value[key].is_array() ? value[key].size() : 0;
}

// A missing or non-string value gives an empty string, where a plain get would throw.
std::string textOf(const json& value, const std::string& key)
{
    return value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : std::string();
}

// The successful fetches' addresses, in order: the request's web images are these.
std::vector<std::string> fetchedAddresses(const json& fetches)
{
    std::vector<std::string> addresses;
    for (const auto& fetch : fetches)
        if (fetch.contains("bytes"))
            addresses.push_back(textOf(fetch, "address"));
    return addresses;
}

// "the picture of ADDRESS: why" for each picture a post sheet left out.
std::string leftOutWords(const json& leftOut, const json& fetches)
{
    auto addresses = fetchedAddresses(fetches);
    std::string words;
    for (const auto& picture : leftOut) {
        std::size_t index = picture.value("index", std::size_t(0));
        std::string which = textOf(picture, "list") == "webImages" && index < addresses.size()
            ? "the picture of " + addresses[index]
            : textOf(picture, "list") == "webImages"
            ? "fetched picture " + std::to_string(index + 1)
            : "picture " + std::to_string(index + 1) + " of the selection";
        words += (words.empty() ? "" : "; ") + which + ": " + textOf(picture, "why");
    }
    return words;
}

// What a composer holds, and what it did not take of the request: a text the sheet cut
// and pictures it left out are told with their reason, never as if the share were whole.
std::string composerLine(const json& outcome, const json& fetches)
{
    const json& composer = outcome["composer"];
    std::string kind = textOf(composer, "kind");
    if (kind == "social") {
        std::size_t shown = utf16Length(textOf(composer, "initialText"));
        std::size_t asked = outcome.value("textLength", shown);
        std::string text = counted(shown, "character", "characters");
        if (asked > shown)
            text += " (cut from " + std::to_string(asked) + ": the sheet takes no more)";
        const json leftOut = outcome.value("imagesLeftOut", json::array());
        std::string images = counted(listSize(composer, "images"), "image", "images");
        if (!leftOut.empty())
            images += " (" + std::to_string(leftOut.size()) + " left out: " + leftOutWords(leftOut, fetches)
                + ")";
        return "post sheet open: " + text + ", " + counted(listSize(composer, "urls"), "link", "links") + ", "
            + images;
    }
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

// arrived is true only when something was written or shown; with --wait it decides the exit
// status. The line is printed in either case.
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
Outcome watchOutcome(const CPDistributedMessagingCenter::MessageSender& app, const json& fetches)
{
    auto deadline = Clock::now() + kOutcomeDeadline;
    PollBackoff untilFinal(kLongestPoll);
    json last;
    for (;;) {
        if (int signal = StopSignals::received())
            return { false,
                "stopped by " + StopSignals::name(signal)
                    + " while waiting for springboard: the request was sent, its outcome is not known" };
        json outcome = askOutcome(app);
        if (outcome.is_null() && !device::springboardStatus().running)
            return { false, "lost: springboard is not running" };
        if (outcome.value("known", false)) {
            last = outcome;
            if (outcome.value("final", false)) {
                const json& composer = outcome["composer"];
                bool arrived = outcome.value("arrived", false);
                return { arrived,
                    composer.is_object() ? composerLine(outcome, fetches) : textOf(outcome, "line") };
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

// Rounds to one decimal: 1.04 prints as "1.0 s".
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
    bool wait = true; // the outcome is the command's answer, unless --no-wait
};

std::variant<ShareWords, int> readWords(const Invocation& invocation)
{
    ShareWords words;
    // The value of a selection word stays a value, even one that reads "--no-wait".
    for (std::size_t i = 0; i < invocation.args.size(); ++i) {
        const std::string& word = invocation.args[i];
        if (word == "--progress") {
            words.progress = true;
        } else if (word == "--no-wait") {
            words.wait = false;
        } else if (word == "--wait") {
            // The default now; scripts written when it was not still say it.
        } else if (words.service.empty()) {
            words.service = word;
        } else {
            words.selection.push_back(word);
            if (SelectionWords::takesValue(word) && i + 1 < invocation.args.size())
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
    if (auto problem = SelectionWords::check(words.selection))
        return badUsage(*problem);
    return words;
}

// What the app tells on its events pipe while it runs: the fetches, its send, the
// pasteboard. A fatal event ends the share.
struct AppEvents {
    bool progress = false;
    bool tell = false;
    json fetches = json::array();
    json events = json::array();
    std::optional<Outcome> fatal;
    bool sent = false;
    std::size_t started = 0;

    void hear(const json& event)
    {
        if (textOf(event, "kind") == "sent") {
            sent = true;
            return;
        }
        if (event.contains("kind"))
            return hearTelling(event);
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
    }

    void hearTelling(const json& event)
    {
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
    }
};

// A share the person stopped: what of it happened.
Outcome cancelled(int signal, bool sent)
{
    std::string by = StopSignals::name(signal);
    if (sent)
        return { false, "stopped by " + by + " after the request was sent: springboard has it" };
    return { false, "share cancelled by " + by + ": the app was stopped before it sent; nothing was shared" };
}

int share(const Invocation& invocation)
{
    auto read = readWords(invocation);
    if (const int* status = std::get_if<int>(&read))
        return *status;
    const ShareWords& words = std::get<ShareWords>(read);
    // From here a stop asked for ends the share, and whatever it started.
    StopSignals::watch();
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    if (auto unreadable = unreadableSettingsFile())
        return deviceFailure(*unreadable);

    AppEvents app;
    app.progress = words.progress || ::isatty(STDERR_FILENO);
    app.tell = app.progress || words.wait;
    bool watch = words.wait || app.progress || invocation.json;

    std::vector<std::string> appWords = { "share", words.service };
    appWords.insert(appWords.end(), words.selection.begin(), words.selection.end());
    // The app's start time is read while it runs (it is reaped only at the end), so that
    // its pid, used again by then, names no other process.
    CPDistributedMessagingCenter::MessageSender sender;
    auto onStarted = [&](int pid) {
        sender.pid = pid;
        sender.startTime = CPDistributedMessagingCenter::processStartTime(pid);
    };
    int status = DeviceTools::run(
        "app", appWords, [&](const json& event) { app.hear(event); },
        watch ? onStarted : DeviceTools::StartHandler());

    std::optional<Outcome> outcome = app.fatal;
    if (int signal = StopSignals::received())
        outcome = cancelled(signal, app.sent);
    else if (status != kOk && !outcome)
        return status;
    else if (!outcome && watch && words.wait)
        outcome = watchOutcome(sender, app.fetches);
    if (!outcome)
        return status; // sent, and not waited for
    if (invocation.json) {
        json document = { { "service", words.service }, { "fetches", app.fetches }, { "events", app.events },
            { "outcome", outcome->line }, { "arrived", outcome->arrived } };
        std::cout << document.dump(2) << '\n';
    }
    std::cerr << outcome->line << '\n';
    if (int signal = StopSignals::received())
        return 128 + signal;
    return outcome->arrived ? kOk : kDeviceFailure;
}

const Verb s_share("share",
    "share SERVICE [--progress] [--no-wait] SELECTION...   pick SERVICE's entry of the selection menu",
    &share);

} // namespace

} // namespace vellora::cli
