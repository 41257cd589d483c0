#pragma once

// What a presented controller shows, as the screen command reports it. Only the tools ask;
// the frameworks' classes know nothing of it.
//   social      {"kind": "social", "serviceType": "Twitter", "initialText",
//                "images": [PNG data...], "urls": [string...]}
//   mail        {"kind": "mail", "body" (or "htmlBody"), "attachments": [attachment...]}
//   message     {"kind": "message", "body", "attachments": [attachment...]}
//   any other   {"class": its class name}
//   attachment  {"fileName", "type", "bytes": length, "sha256": lowercase hex digest}
// Describing runs on the main run loop. The bytes of each blob a description shows by
// digest can be asked for by that digest (the view draws the images from them).

#include "platform/foundation/PlistValue.h"
#include "platform/messageui/MFAttachment.h"
#include "platform/uikit/UIViewController.h"

#include <optional>
#include <string>

namespace springboard {

// The Darwin notification springboard posts when the person's hands (a tap, Home, new
// device facts) may have changed the screen: watchers ask for the screen again.
inline constexpr const char16_t* kScreenChangedNotification = u"com.tarnwick.vellora.tools.screen-changed";

foundation::PlistValue describeController(const uikit::UIViewController& controller);
foundation::PlistValue describeAttachment(const messageui::MFAttachment& attachment);

// True for a composer the person has finished (posted, sent, cancelled) whose window has
// not gone yet.
bool isFinishedComposer(const uikit::UIViewController& controller);

// The bytes of the image or attachment of `controller` whose lower-case hex SHA-256 is
// `sha256`, as its description shows them; nullopt when it holds none such.
std::optional<foundation::Bytes> blobOfController(
    const uikit::UIViewController& controller, const std::string& sha256);

} // namespace springboard
