// `vellora tap post|cancel|send`: the person finishes the composer on the screen. The
// springboard process decides whether the tap fits the open composer; a tap that does not
// fit (post on a mail, send on a post, nothing open) did not happen (exit 1).

#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"
#include "tools/vellora/Verb.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

namespace vellora::cli {

namespace {

int tap(const Invocation& invocation)
{
    const auto& args = invocation.args;
    const std::vector<std::string> taps = { "post", "cancel", "send" };
    if (args.size() != 1 || std::find(taps.begin(), taps.end(), args[0]) == taps.end()) {
        std::string near = args.empty() ? std::string() : nearestWord(args[0], taps);
        return badUsage(near.empty() ? "tap takes one of post, cancel or send"
                                     : "unknown tap '" + args[0] + "'; did you mean 'tap " + near
                    + "'? tap takes one of post, cancel or send");
    }
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    if (auto started = device::ensureSpringboardRunning(); !started)
        return deviceFailure(started.error().message);
    auto reply = device::sendControlCommand("springboard", "tap", args);
    if (!reply)
        return deviceFailure(reply.error().message);
    // The words were right; the screen had no composer the tap fits: it did not happen.
    if (!reply->ok)
        return deviceFailure(reply->error);
    if (invocation.json)
        std::cout << nlohmann::json { { "tap", args[0] }, { "result", reply->output } }.dump(2) << '\n';
    else if (!reply->output.empty())
        std::cout << reply->output << '\n';
    return kOk;
}

const Verb s_tap("tap", "tap post|cancel|send   finish the open composer", &tap);

} // namespace

} // namespace vellora::cli
