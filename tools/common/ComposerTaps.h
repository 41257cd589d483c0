#pragma once

// The person's taps on the composer sheet that is on the screen: the control command
// "tap" with one argument, post, cancel or send. The springboard process registers it with
// its control server; it is answered on the main run loop.
//
//   post    finishes a social post sheet as posted
//   send    finishes a mail or message sheet as sent
//   cancel  finishes any of them as cancelled
//
// A tap that does not fit the open sheet, or comes while none is open, is refused with a
// reply saying what would fit.

#include "tools/common/ControlChannel.h"

#include <string>
#include <vector>

namespace springboard {

// Registers the control command "tap" with this process's control server.
void registerTapCommand();

// What the control command "tap" does, callable directly by tests of this process.
device::ControlReply tapComposer(const std::vector<std::string>& args);

} // namespace springboard
