#pragma once

// The springboard process's control commands that show and drive the screen:
//   screen  JSON of the screen: every window (level, visible, key, root controller and what
//           it presents), the status-bar orientation, the presented composer as it
//           describes itself (composerFinished once the person has finished it and its
//           window is about to go), and the last Home presses that reached SpringBoard.
//   home    a Home-button press, sent through the runtime as the hardware would.
//   screen-blob SHA256
//           the bytes of the image or attachment the screen shows with that digest, as the
//           reply's data.
// After each command that may change the screen (tap, home, reload-facts) the process
// posts kScreenChangedNotification.
// Byte blobs appear as {"bytes": N, "sha256": "..."}, never inline.

#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIImage.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace springboard {

void registerScreenCommands();

// The screen as JSON, for the screen command.
nlohmann::json describeScreen();
// The composer the person sees, as the screen describes it; null when none is presented.
nlohmann::json presentedComposer();
// The sizes of the pictures of the post sheet the person sees, in its order; none when no
// post sheet is presented.
std::vector<uikit::UIImage::Size> presentedSheetImageSizes();

} // namespace springboard
