// `vellora device start|stop|status|reset|set|get`: the device's life and facts.

#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TerminalText.h"
#include "tools/vellora/DeviceTools.h"
#include "tools/vellora/Verb.h"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

namespace vellora::cli {

namespace {

using device::DeviceFacts;
using nlohmann::json;

// A fact's text as JSON of its own type: flags as booleans, numbers as numbers, the
// accounts as an array, "none" limits as null.
json factJson(const std::string& key, const std::string& text)
{
    // A comma-separated list. "a,b" (size 3) is cut at 1, then the second find gives npos, which
    // min turns into 3, so start becomes 4 and the loop ends with ["a","b"]. Start may equal the
    // size: "a," therefore ends in an empty account, and an empty text gives one empty account.
    // Just "none" gives [].
    if (key == "socialAccounts") {
        json accounts = json::array();
        std::size_t start = 0;
        while (text != "none" && start <= text.size()) {
            std::size_t end = std::min(text.find(',', start), text.size());
            accounts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return accounts;
    }
    // Goes by the text and not by the key, so it applies to each fact that the account case above
    // has not taken.
    if (text == "true" || text == "false")
        return text == "true";
    // Matched by prefix because the limits form a family of keys. A limit of "280" becomes the
    // number 280, while "none" becomes null, so a reader can tell no limit from a limit of 0.
    if (key.starts_with("composerTextLimit."))
        return text == "none" ? json(nullptr) : json(std::stol(text));
    if (key == "frontAppOrientation")
        return std::stoi(text);
    if (key == "cfVersion" || key == "screenScale")
        return std::stod(text);
    // Whatever has no case above stays a string: a new numeric fact needs its own case, or --json
    // shows it in quotes.
    return text;
}

json factsJson()
{
    // Built from what all() holds, whereas printFacts takes its rows from defaults().
    json facts = json::object();
    for (const auto& [key, value] : DeviceFacts::all())
        facts[key] = factJson(key, value);
    return facts;
}

// The facts file is the person's, but any text may stand in it: shown, never obeyed.
void printFacts(const std::string& indent)
{
    auto values = DeviceFacts::all();
    std::vector<std::vector<std::string>> rows;
    // defaults() sets which rows appear and in what order; its own values go unused, since the
    // value shown comes from all().
    for (const auto& [key, fallback] : DeviceFacts::defaults())
        rows.push_back({ key, values[key] });
    std::cout << TerminalText::columns(rows, indent);
}

std::string springboardText(const device::SpringboardStatus& status)
{
    // Tested first: when the state is unknown, running and pid say nothing reliable and must not
    // be printed as facts.
    if (!status.unknown.empty())
        return "unknown: " + status.unknown;
    return status.running ? "running (pid " + std::to_string(status.pid) + ")" : "not running";
}

json springboardJson(const device::SpringboardStatus& status)
{
    // pid is null rather than a number when springboard does not run, so that a script cannot take
    // a leftover value for a process.
    json state
        = { { "running", status.running }, { "pid", status.running ? json(status.pid) : json(nullptr) } };
    // The comma joins two assignments under the one if: running turns from a boolean into null,
    // and the reason is added under "unknown". Readers of the JSON must therefore expect three
    // values for running.
    if (!status.unknown.empty())
        state["running"] = nullptr, state["unknown"] = status.unknown;
    return state;
}

// Libraries of DynamicLibraries that changed since the running springboard loaded them
// (a rebuild installed a new VelloraComposer): it still runs the old code.
std::vector<std::string> staleLibraries()
{
    // An empty answer means that nothing changed or that it could not be found out: springboard is
    // not running, does not reply, refuses, or replies with something else than an object. Callers
    // treat these alike, as no reason to restart.
    std::vector<std::string> stale;
    if (!device::springboardStatus().running)
        return stale;
    auto reply = device::sendControlCommand("springboard", "libraries", {}, 2);
    if (!reply || !reply->ok)
        return stale;
    // With exceptions turned off, malformed text gives a discarded value, which is no object
    // either, so the one test below covers both cases.
    json loaded = json::parse(reply->output, nullptr, false);
    if (!loaded.is_object())
        return stale;
    std::error_code error;
    auto folder = device::DeviceRoot::resolve(device::paths::dynamicLibraries);
    // Given an error code, a folder that cannot be opened gives an end iterator instead of an
    // exception: the loop does not run and nothing counts as stale.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        // The stamp is size, colon, modification time in clock ticks: 5000 bytes at tick 17 gives
        // "5000:17". It is compared as text, so springboard has to build its stamps in exactly
        // this form; a change here alone would make each library look stale.
        std::string now = std::to_string(entry.file_size(error)) + ":"
            + std::to_string(entry.last_write_time(error).time_since_epoch().count());
        // A file springboard did not report falls back to "", which never equals a stamp because a
        // stamp contains a colon. A library added after the start is thus stale too.
        if (loaded.value(name, "") != now)
            stale.push_back(name);
    }
    return stale;
}

int start(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("device start takes no arguments");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    // Asked before anything is stopped, because the answer comes from the running springboard. The
    // list is kept for the message further down, when the old process is gone.
    auto stale = staleLibraries();
    if (!stale.empty()) {
        if (auto stopped = device::stopSpringboard(); !stopped)
            return deviceFailure(stopped.error().message);
    }
    // Serves both paths: it starts springboard after the stop above, or when it was not running,
    // and leaves a current one running.
    if (auto started = device::ensureSpringboardRunning(); !started)
        return deviceFailure(started.error().message);
    // Read after the start, so that the pid shown is that of the new process when there was a
    // restart.
    auto status = device::springboardStatus();
    if (!stale.empty() && !invocation.json)
        std::cout << "springboard restarted with the new " << TerminalText::escapedLine(joinedWords(stale))
                  << '\n';
    // With --json this object is the whole output; the restart message above is held back so that
    // the output stays parseable.
    if (invocation.json)
        std::cout << json { { "springboard", springboardJson(status) } }.dump(2) << '\n';
    else
        std::cout << "springboard " << springboardText(status) << '\n';
    return kOk;
}

int stop(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("device stop takes no arguments");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    // The apps of running shares first: their requests would go nowhere anyway.
    int apps = DeviceTools::stopAll();
    // Has to be read before the stop, which would make it false each time. It only words the
    // answer: stopping a device that does not run still succeeds.
    bool wasRunning = device::springboardStatus().running;
    if (auto stopped = device::stopSpringboard(); !stopped)
        return deviceFailure(stopped.error().message);
    if (invocation.json) {
        // The default status stands for the stopped springboard, in the same shape that start and
        // status print.
        std::cout << json {
            { "springboard", springboardJson({}) }, { "wasRunning", wasRunning }, { "appsStopped", apps }
        }.dump(2) << '\n';
    } else {
        // Stopping springboard and two apps prints "springboard stopped, and 2 apps of running
        // shares"; with no apps the second half is left out.
        std::cout << (wasRunning ? "springboard stopped" : "springboard was not running");
        if (apps > 0)
            std::cout << ", and " << apps << (apps == 1 ? " app" : " apps") << " of running shares";
        std::cout << '\n';
    }
    return kOk;
}

int status(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("device status takes no arguments");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    auto springboard = device::springboardStatus();
    std::string root = device::DeviceRoot::current().string();
    // A pid file that cannot be read leaves it unknown whether springboard runs: told,
    // and the status is no success.
    int result = springboard.unknown.empty() ? kOk : kDeviceFailure;
    if (invocation.json) {
        // The unknown state travels inside "springboard" here, so no message goes to stderr; the
        // exit status still tells the failure.
        json state = { { "root", root }, { "springboard", springboardJson(springboard) },
            { "staleLibraries", staleLibraries() }, { "facts", factsJson() } };
        std::cout << state.dump(2) << '\n';
        return result;
    }
    std::cout << "root         " << TerminalText::escapedLine(root) << '\n'
              << "springboard  " << springboardText(springboard) << '\n';
    // Says nothing when the list is empty, which includes the cases where springboard could not be
    // asked.
    if (auto stale = staleLibraries(); !stale.empty())
        std::cout << "             runs an older " << TerminalText::escapedLine(joinedWords(stale))
                  << " than the root holds (rebuilt since it started): `vellora device start` restarts it\n";
    std::cout << "facts\n";
    printFacts("  ");
    // The reason already stands in the springboard line; it is repeated on stderr for a caller
    // that discards or redirects the output.
    if (result != kOk)
        std::cerr << "vellora: " << springboard.unknown << '\n';
    return result;
}

int reset(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("device reset takes no arguments");
    // Must come before the root is emptied: the pids of running tools are kept in the root's run
    // directory, and without them stopAll could not find the processes.
    DeviceTools::stopAll();
    if (auto done = device::resetDeviceRoot(); !done)
        return badUsage(done.error().message);
    if (invocation.json)
        std::cout << json { { "root", device::DeviceRoot::current().string() }, { "reset", true } }.dump(2)
                  << '\n';
    else
        std::cout << "device reset: " << TerminalText::escapedLine(device::DeviceRoot::current().string())
                  << " is empty\n";
    return kOk;
}

bool isKnownFact(const std::string& key)
{
    // The keys of defaults() are the list of known facts, so a fact added there is accepted by set
    // and get without a change here.
    for (const auto& [name, fallback] : DeviceFacts::defaults())
        if (name == key)
            return true;
    return false;
}

std::string unknownFact(const std::string& key)
{
    std::string known;
    for (const auto& [name, fallback] : DeviceFacts::defaults())
        known += (known.empty() ? "" : ", ") + name;
    return "unknown device fact '" + key + "'; known facts: " + known;
}

int set(const Invocation& invocation)
{
    if (invocation.args.size() != 2)
        return badUsage("usage: vellora device set KEY VALUE");
    // Checked before ready(), so that a mistyped key is reported as bad usage whatever state the
    // device is in.
    if (!isKnownFact(invocation.args[0]))
        return badUsage(unknownFact(invocation.args[0]));
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    const std::string& key = invocation.args[0];
    // A value the fact does not take is bad input; a file that cannot be read or written
    // is a failure of the device.
    if (auto stored = DeviceFacts::set(key, invocation.args[1]); !stored)
        return stored.error().systemError != 0 ? deviceFailure(stored.error().message)
                                               : badUsage(stored.error().message);
    // A running springboard keeps its facts in memory: tell it they changed.
    if (device::springboardStatus().running) {
        // The fact is already stored at this point. If springboard refuses or does not reply, the
        // verb fails but the new value stays in the file.
        auto reply = device::sendControlCommand("springboard", "reload-facts");
        if (!reply || !reply->ok)
            return deviceFailure(
                "springboard did not take the new facts: " + (reply ? reply->error : reply.error().message));
    }
    // Read back instead of echoing the argument, so that the answer shows the value as the facts
    // now hold it.
    std::string value = *DeviceFacts::get(key);
    if (invocation.json)
        std::cout << json { { key, factJson(key, value) } }.dump(2) << '\n';
    else
        std::cout << key << " = " << TerminalText::escapedLine(value) << '\n';
    return kOk;
}

int get(const Invocation& invocation)
{
    if (invocation.args.size() > 1)
        return badUsage("usage: vellora device get [KEY]");
    if (!invocation.args.empty() && !isKnownFact(invocation.args[0]))
        return badUsage(unknownFact(invocation.args[0]));
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    if (invocation.args.empty()) {
        if (invocation.json)
            std::cout << factsJson().dump(2) << '\n';
        else
            printFacts("");
        return kOk;
    }
    const std::string& key = invocation.args[0];
    auto value = DeviceFacts::get(key);
    // The key is known by now; this handles get() itself giving no value, which must not be
    // dereferenced below.
    if (!value)
        return badUsage(unknownFact(key));
    if (invocation.json)
        std::cout << json { { key, factJson(key, *value) } }.dump(2) << '\n';
    else
        std::cout << TerminalText::escapedLine(*value) << '\n';
    return kOk;
}

// Each object ties a verb's name and usage line to its function and is built during static
// initialization. Nothing else in this file refers to these functions, so a new verb needs an
// object here as well.
const Verb s_start(
    "device start", "device start           start the device (springboard) unless it runs", &start);
const Verb s_stop("device stop", "device stop            stop the device's processes", &stop);
const Verb s_status(
    "device status", "device status          the root, whether springboard runs, the facts", &status);
const Verb s_reset(
    "device reset", "device reset           stop the device and delete its root's contents", &reset);
const Verb s_set("device set", "device set KEY VALUE   change a device fact", &set);
const Verb s_get("device get", "device get [KEY]       show one device fact, or all of them", &get);

} // namespace

} // namespace vellora::cli
