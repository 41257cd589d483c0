#pragma once

// What a presented controller shows, as the screen command reports it. Only the tools ask;
// the frameworks' classes know nothing of it.
//   social      {"kind": "social", "serviceType": "Twitter", "initialText",
//                "images": [PNG data...], "urls": [string...]}
//   mail        {"kind": "mail", "body" (or "htmlBody"), "attachments": [attachment...]}
//   message     {"kind": "message", "body", "attachments": [attachment...]}
//   any other   {"class": its class name}
//   attachment  {"fileName", "type", "bytes": length, "sha256": lowercase hex digest}
// Describing runs on the main run loop.

#include "platform/foundation/PlistValue.h"
#include "platform/messageui/MFAttachment.h"
#include "platform/uikit/UIViewController.h"

namespace springboard {

foundation::PlistValue describeController(const uikit::UIViewController& controller);
foundation::PlistValue describeAttachment(const messageui::MFAttachment& attachment);

} // namespace springboard
