#pragma once

// The control channel between `vellora` (the person holding the phone) and a running
// device process (springboard, a long-running app). A Unix socket under the device root
// carries one request and one reply, each a length-prefixed binary plist:
//   request {"command": string, "args": [string...]}
//   reply   {"ok": bool, "output": string, "error": string[, "data": bytes]}
// Only peers of the same user are served.

#include "platform/device/ErrorOr.h"
#include "platform/foundation/PlistValue.h"

#include <functional>
#include <string>
#include <vector>

namespace device {

struct ControlReply {
    bool ok = true;
    std::string output; // text or JSON, printed by vellora as it stands
    std::string error;
    foundation::Bytes data {}; // bytes the command answers as they are (an image, say)
};

using ControlHandler = std::function<ControlReply(const std::vector<std::string>& args)>;

class ControlServer {
public:
    // Registers `command` for the process's server; handlers run on the main run loop.
    static void registerCommand(const std::string& command, ControlHandler handler);
    // Called on the main run loop after each command was answered, with its name.
    static void setCommandObserver(std::function<void(const std::string& command)> observer);
    // Listens on the socket named `processName` under the root's run directory, on the
    // main run loop.
    static device::ErrorOr<void> start(const std::string& processName);
};

// Sends `command` to the running process `processName` and waits for its reply.
device::ErrorOr<ControlReply> sendControlCommand(const std::string& processName, const std::string& command,
    const std::vector<std::string>& args = {}, double timeoutSeconds = 10);

} // namespace device
