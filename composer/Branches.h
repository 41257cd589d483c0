#pragma once

// The branches of the request handler, one per kind of service. Each runs to its end
// inside the handler call, on the main thread. The composer branches end by calling
// presentComposer (ComposeWindow.h), or end without effect when the device cannot serve
// the service; the two writers never touch the compose window.

#include "composer/ShareRequest.h"
#include "platform/objc/Runtime.h"

namespace vellora::composer {

// `app` is the application object that received the request. `serviceType` is the social
// framework's service type for the matched name (SLServiceTypeTwitter ...).
void composeSocialPost(const objc::id& app, const ShareRequest& request, const NSString& serviceType);
void composeMail(const objc::id& app, const ShareRequest& request);
void composeMessage(const objc::id& app, const ShareRequest& request);
void writeReminder(const ShareRequest& request);
void writeNote(const ShareRequest& request);

} // namespace vellora::composer
