// `vellora screen` · `home` · `lock` · `unlock` · `rotate N`: what the screen shows, and
// the buttons and sensors of the phone.

#include "platform/devicefacts/DeviceFacts.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TerminalText.h"
#include "tools/vellora/Verb.h"

#include <ctime>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vellora::cli {

namespace {

using nlohmann::json;

// Sends `command` to springboard, starting it first; answers the reply's output, or the
// exit status of the failure.
std::variant<std::string, int> askSpringboard(const std::string& command)
{
    // The type of the answer carries the outcome: deviceFailure gives an int, which callers return
    // as the exit status, and a string means success, even when it is empty.
    if (auto started = device::ensureSpringboardRunning(); !started)
        return deviceFailure(started.error().message);
    // Two failures are kept apart: no reply came at all, with the reason in reply.error(), or
    // springboard replied but refused the command, with the reason inside the reply.
    auto reply = device::sendControlCommand("springboard", command);
    if (!reply)
        return deviceFailure(reply.error().message);
    if (!reply->ok)
        return deviceFailure(reply->error);
    return reply->output;
}

std::string orientationName(int orientation)
{
    // The numbers match those that rotate accepts and explains in its usage message; keep the two
    // in step. Any other number is shown as "unknown" rather than refused, since it comes from
    // stored facts or a reply.
    switch (orientation) {
    case 1:
        return "portrait";
    case 2:
        return "portrait upside down";
    case 3:
        return "landscape right";
    case 4:
        return "landscape left";
    default:
        return "unknown";
    }
}

bool isBlob(const json& value)
{
    // Recognized by shape alone: exactly the keys "bytes" and "sha256". A dictionary with a third
    // key is an ordinary one and is printed key by key.
    return value.is_object() && value.size() == 2 && value.contains("bytes") && value.contains("sha256");
}

std::string scalarText(const json& value)
{
    // Strings are taken out directly, because dump() would add quotes and escapes: hi is shown,
    // not "hi". Numbers, booleans and null go through dump().
    if (value.is_string())
        return value.get<std::string>();
    if (isBlob(value))
        return std::to_string(value["bytes"].get<std::size_t>()) + " bytes, sha256 "
            + value["sha256"].get<std::string>();
    return value.dump();
}

// A value the composer holds, as shared by any page: its control characters escaped, its
// line breaks continuing at `indent`, a long one (a page's HTML body) cut with the count
// of what was left out; --json gives it whole.
std::string shownValue(const json& value, const std::string& indent)
{
    // Indenting comes last, so the added spaces do not count toward the limit on characters shown.
    return TerminalText::indented(TerminalText::escapedAndShortened(scalarText(value),
                                      TerminalText::kShownCharacters, TerminalText::kShownLines),
        indent);
}

// A composer's description, one key a line ("kind" first), lists and dictionaries
// indented below.
void printValue(std::ostream& out, const json& value, const std::string& indent)
{
    // Recurses by shape: dictionaries, lists, then single values. Blobs are objects in JSON but
    // count as single values, hence the isBlob test wherever an object is looked at.
    if (value.is_object() && !isBlob(value)) {
        std::vector<std::string> keys;
        if (value.contains("kind"))
            keys.push_back("kind");
        // "kind" is skipped here because it was put in front above; without the test it would be
        // printed twice. {"text":"hi","kind":"k","urls":[]} comes out as kind: k, text: hi, urls:
        // none.
        for (const auto& [key, element] : value.items())
            if (key != "kind")
                keys.push_back(key);
        for (const auto& key : keys) {
            const json& element = value[key];
            // Decides whether the value goes on lines of its own. An empty list does not and is
            // shown as "none" after its key, while an empty dictionary does and leaves just the
            // key with its colon.
            bool nested
                = (element.is_object() && !isBlob(element)) || (element.is_array() && !element.empty());
            out << indent << TerminalText::escapedLine(key) << ':';
            if (nested) {
                out << '\n';
                printValue(out, element, indent + "  ");
            } else {
                // The first line of the value follows the key; further lines are set two spaces
                // deeper, so that they cannot be mistaken for keys.
                out << ' ' << (element.is_array() ? "none" : shownValue(element, indent + "  ")) << '\n';
            }
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            // A dictionary gets a dash on a line of its own and its keys below. A list directly
            // inside a list is not unfolded: it goes through shownValue as compact JSON on the
            // dash's line.
            if (element.is_object() && !isBlob(element)) {
                out << indent << "-\n";
                printValue(out, element, indent + "  ");
            } else {
                out << indent << "- " << shownValue(element, indent + "  ") << '\n';
            }
        }
    } else {
        // Reached when the value handed in is itself a single value or a blob, as the nested calls
        // above pass on just lists and dictionaries.
        out << indent << shownValue(value, indent) << '\n';
    }
}

std::string localTime(double secondsSince1970)
{
    // The cast drops the fraction, so 10.9 is shown as second 10; the result is in the time zone
    // of the machine running vellora.
    std::time_t seconds = std::time_t(secondsSince1970);
    std::tm parts {};
    localtime_r(&seconds, &parts);
    std::ostringstream text;
    text << std::put_time(&parts, "%Y-%m-%d %H:%M:%S");
    return text.str();
}

// "open" while a composer is presented; "closing" while its window is still up after it
// was finished (it goes half a second later); "none" otherwise.
std::string composerState(const json& screen)
{
    // Tested before the windows, because a presented composer has its window up as well and would
    // otherwise be taken for closing.
    if (!screen["composer"].is_null())
        return "open";
    // value() supplies a default for a missing key, so a window that lacks either one is passed
    // over instead of ending the search with an exception.
    for (const auto& window : screen["windows"])
        if (window.value("rootViewController", json()) == "VelloraViewController" && window.value("visible", false))
            return "closing";
    return "none";
}

// Expects the object as screen() completes it: windows, composer, statusBarOrientation and
// homePresses come from springboard's reply, while locked, frontAppOrientation and composerState
// are added before the call. The object is const here, so a missing key is not created on access.
void printScreen(const json& screen)
{
    std::cout << "Windows:\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& window : screen["windows"]) {
        std::ostringstream level;
        level << "level " << window["level"].get<double>() << " (" << window["levelName"].get<std::string>()
              << ")";
        // Each row has four cells even when a window is not key or has no root controller: the
        // empty strings keep the columns lined up.
        rows.push_back({ level.str(), window["visible"].get<bool>() ? "visible" : "hidden",
            window["key"].get<bool>() ? "key" : "",
            window["rootViewController"].is_string()
                ? "root " + window["rootViewController"].get<std::string>()
                : "" });
    }
    std::cout << TerminalText::columns(rows, "  ");
    std::cout << "Lock: " << (screen["locked"].get<bool>() ? "locked" : "unlocked") << '\n';
    // The two orientations have different sources, the device facts for the app in front and
    // springboard's reply for the status bar, so they can differ.
    int front = screen["frontAppOrientation"].get<int>();
    std::cout << "Front app orientation: " << front << " (" << orientationName(front) << ")\n";
    int orientation = screen["statusBarOrientation"].get<int>();
    std::cout << "Status bar orientation: " << orientation << " (" << orientationName(orientation) << ")\n";
    if (screen["composer"].is_null()) {
        std::cout << "Composer: " << (screen["composerState"] == "closing" ? "closing (its window goes in half a second)" : "none")
                  << '\n';
    } else {
        std::cout << "Composer: open\n";
        printValue(std::cout, screen["composer"], "  ");
    }
    const auto& presses = screen["homePresses"];
    std::cout << "Home presses that reached SpringBoard:" << (presses.empty() ? " none" : "") << '\n';
    // time is seconds since 1970 and is shown as a local date; uptime is a separate count of
    // seconds, printed with three decimals, so 12.5 appears as 12.500.
    for (const auto& press : presses)
        std::cout << "  " << localTime(press["time"].get<double>()) << "  (uptime " << std::fixed
                  << std::setprecision(3) << press["uptime"].get<double>() << " s)\n"
                  << std::defaultfloat;
}

int screen(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("screen takes no arguments: vellora screen [--json]");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    // Starts springboard when it is not running, so asking for the screen can itself bring the
    // device up.
    auto answer = askSpringboard("screen");
    if (auto* status = std::get_if<int>(&answer))
        return *status;
    const std::string& output = std::get<std::string>(answer);
    // Parsing without exceptions lets a malformed reply end as a device failure with a message
    // instead of an uncaught exception.
    json parsed = json::parse(output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return deviceFailure("springboard answered the screen request with something else than JSON");
    // What springboard keeps in the device facts, for the person: the lock and the front app.
    device::DeviceFacts::reload();
    // Set after parsing, so these values replace any that the reply has under the same names.
    parsed["locked"] = device::DeviceFacts::locked();
    parsed["frontAppOrientation"] = device::DeviceFacts::frontAppOrientation();
    // Worked out once and stored in the object, so that --json and the printed text report the
    // same state.
    parsed["composerState"] = composerState(parsed);
    if (invocation.json) {
        std::cout << parsed.dump(2) << '\n';
        return kOk;
    }
    printScreen(parsed);
    return kOk;
}

int home(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("home takes no arguments: vellora home");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    // Just the success of the command matters here; the text of the reply is not used.
    auto answer = askSpringboard("home");
    if (auto* status = std::get_if<int>(&answer))
        return *status;
    if (invocation.json)
        std::cout << json { { "home", "pressed" } }.dump(2) << '\n';
    else
        std::cout << "Home button pressed\n";
    return kOk;
}

// Stores a device fact and has the running springboard read its facts again.
int setFact(const Invocation& invocation, const std::string& key, const std::string& value)
{
    // Springboard is started before the fact is stored, so a failed start leaves the fact as it
    // was. A failure of the reload further down comes too late for that: the new value is then
    // already stored.
    if (auto started = device::ensureSpringboardRunning(); !started)
        return deviceFailure(started.error().message);
    if (auto stored = device::DeviceFacts::set(key, value); !stored)
        return badUsage(stored.error().message);
    auto reply = device::sendControlCommand("springboard", "reload-facts");
    if (!reply)
        return deviceFailure(reply.error().message);
    if (!reply->ok)
        return deviceFailure(reply->error);
    // The value's JSON type is chosen by key: {"locked": true}, or {"frontAppOrientation": 3}. The
    // stoi relies on the callers, as rotate passes a single digit from 1 to 4; a fact with other
    // text would need its own case.
    if (invocation.json)
        std::cout << json { { key, key == "locked" ? json(value == "true") : json(std::stoi(value)) } }.dump(2)
                  << '\n';
    else
        std::cout << key << " = " << value << '\n';
    return kOk;
}

int lock(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("lock takes no arguments: vellora lock");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    // The present state is not looked at: locking a locked device stores the value and reloads the
    // facts just the same.
    return setFact(invocation, "locked", "true");
}

int unlock(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("unlock takes no arguments: vellora unlock");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    return setFact(invocation, "locked", "false");
}

int rotate(const Invocation& invocation)
{
    const auto& args = invocation.args;
    // The order of the tests matters: the counts are checked before args[0][0] is read. Exactly
    // one character from '1' to '4' passes, so "", "0", "5", "03" and "1x" are refused before the
    // device is touched.
    if (args.size() != 1 || args[0].size() != 1 || args[0][0] < '1' || args[0][0] > '4')
        return badUsage("rotate takes the orientation of the app in front, 1 to 4 "
                        "(1 portrait, 2 upside down, 3 landscape right, 4 landscape left)");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    return setFact(invocation, "frontAppOrientation", args[0]);
}

// As in the other verb files, these objects are what connects the functions above to their names;
// the usage lines are padded so that the descriptions line up.
const Verb s_screen(
    "screen", "screen                 the windows, status bar, composer and Home presses", &screen);
const Verb s_home("home", "home                   press the Home button", &home);
const Verb s_lock("lock", "lock                   lock the device", &lock);
const Verb s_unlock("unlock", "unlock                 unlock the device", &unlock);
const Verb s_rotate(
    "rotate", "rotate N               turn the app in front to orientation N (1 to 4)", &rotate);

} // namespace

} // namespace vellora::cli
