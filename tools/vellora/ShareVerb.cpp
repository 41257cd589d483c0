// `vellora share SERVICE [--progress] [--wait] SELECTION...`: the person picks SERVICE's
// entry of the selection menu in an `app` process. The phone never reports back, so what
// the person sees is what the command watches: the image fetches of the app (through the
// fetch observer only this command asks the app for) and then what springboard did, read
// from the device's state before and after: the message log, the screen's composer, the
// notes and reminders stores and the device facts.

#include "tools/common/MessageLog.h"
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/foundation/NSData.h"
#include "platform/notes/NoteContext.h"
#include "shared/Names.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/PollBackoff.h"
#include "tools/vellora/DeviceTools.h"
#include "tools/vellora/SelectionWords.h"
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

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the command watches for springboard's answer once the app has sent.
constexpr auto kOutcomeDeadline = std::chrono::seconds(10);
// The longest pause between two looks at the device.
constexpr auto kLongestPoll = std::chrono::milliseconds(40);

// What the person can see of the device, for telling what a share changed.
struct DeviceState {
    std::size_t messages = 0;
    std::size_t notes = 0;
    std::size_t reminders = 0;
    json composer; // null when none is presented
};

json screenComposer()
{
    auto reply = device::sendControlCommand("springboard", "screen", {}, 2);
    if (!reply || !reply->ok)
        return nullptr;
    json screen = json::parse(reply->output, nullptr, false);
    return screen.is_object() ? screen.value("composer", json()) : json();
}

DeviceState observeDevice()
{
    DeviceState state;
    state.messages = appsupport::MessageLog::entries().size();
    if (auto notes = notes::NoteContext::allNotes())
        state.notes = notes->size();
    if (auto reminders = eventkit::EKEventStore::allReminders())
        state.reminders = reminders->size();
    state.composer = screenComposer();
    return state;
}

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

// The request this share sent, once the messaging center has delivered it.
std::optional<json> deliveredRequest(std::size_t messagesBefore, const std::string& service)
{
    auto entries = appsupport::MessageLog::entries();
    for (std::size_t i = messagesBefore; i < entries.size(); ++i) {
        const json& userInfo = entries[i]["userInfo"];
        if (userInfo.is_object() && textOf(userInfo, "service") == service)
            return userInfo;
    }
    return std::nullopt;
}

// What springboard must have done without a trace to wait for: the answers of the device
// that make it write or show nothing.
std::optional<Outcome> refusalByTheDevice(const std::string& service, const json& request)
{
    device::DeviceFacts::reload();
    bool hasText = !textOf(request, "text").empty();
    if (service == "Notes" && !hasText)
        return Outcome { false, "note not written: the share holds no text" };
    if (service == "Reminders" && !hasText)
        return Outcome { false, "reminder not written: the share holds no text" };
    if (service == "Reminders" && !device::DeviceFacts::remindersAccessGranted())
        return Outcome { false, "reminder not written: access denied" };
    if (service == "Mail" && !device::DeviceFacts::canSendMail())
        return Outcome { false, "no mail composer: the device cannot send mail" };
    if (service == "Message" && !device::DeviceFacts::canSendText()
        && !device::DeviceFacts::canSendAttachments())
        return Outcome { false, "no message composer: the device sends neither text nor attachments" };
    return std::nullopt;
}

Outcome watchOutcome(const std::string& service, const DeviceState& before)
{
    auto deadline = Clock::now() + kOutcomeDeadline;
    std::optional<json> request;
    PollBackoff untilDelivered(kLongestPoll);
    while (!(request = deliveredRequest(before.messages, service))) {
        if (!device::springboardStatus().running)
            return { false, "lost: springboard is not running" };
        if (Clock::now() >= deadline)
            return { false, "lost: springboard received no request" };
        untilDelivered.pause();
    }
    if (before.composer.is_null()) {
        if (auto refused = refusalByTheDevice(service, *request))
            return *refused;
    }
    PollBackoff untilShown(kLongestPoll);
    while (Clock::now() < deadline) {
        DeviceState now = observeDevice();
        if (now.notes > before.notes)
            return { true, "note written" };
        if (now.reminders > before.reminders)
            return { true, "reminder written" };
        if (!now.composer.is_null() && now.composer != before.composer)
            return { true, composerLine(now.composer) };
        if (!before.composer.is_null() && now.composer.is_null())
            return { false, "dropped: a composer is open" };
        if (!device::springboardStatus().running)
            return { false, "lost: springboard is not running" };
        untilShown.pause();
    }
    if (!before.composer.is_null())
        return { false, "dropped: a composer is open" };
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
            + seconds(event.value("timeoutSeconds", foundation::NSData::defaultTimeoutInterval())) + ")";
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
    DeviceState before;
    if (watch)
        before = observeDevice();

    std::vector<std::string> appWords = { "share", words.service };
    appWords.insert(appWords.end(), words.selection.begin(), words.selection.end());
    json fetches = json::array();
    std::size_t started = 0;
    auto onEvent = [&](const json& event) {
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
    int status = DeviceTools::run("app", appWords, watch ? onEvent : DeviceTools::EventHandler());
    if (status != kOk || !watch)
        return status;

    Outcome outcome = watchOutcome(words.service, before);
    if (invocation.json) {
        json document = { { "service", words.service }, { "fetches", fetches }, { "outcome", outcome.line },
            { "arrived", outcome.arrived } };
        std::cout << document.dump(2) << '\n';
    }
    if (progress || (words.wait && !invocation.json))
        std::cerr << outcome.line << '\n';
    return words.wait && !outcome.arrived ? kDeviceFailure : kOk;
}

const Verb s_share("share",
    "share SERVICE [--progress] [--wait] SELECTION...   pick SERVICE's entry of the selection menu", &share);

} // namespace

} // namespace vellora::cli
