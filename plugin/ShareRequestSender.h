#pragma once

// Sending a share request to the composer service: one one-way message on the named
// messaging center, carrying the request dictionary as its user-info.

#include "platform/foundation/PlistValue.h"

namespace vellora::plugin {

// Sends `request` as the message "com.tarnwick.vellora2.post" of the center
// "com.tarnwick.vellora2". Nothing is reported: while the messaging-center class cannot be
// found, or when the service is not running, the request is lost.
void sendShareRequest(foundation::PlistValue::Dictionary request);

} // namespace vellora::plugin
