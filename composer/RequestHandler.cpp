/*
 * Takes share requests delivered by message send and routes each by its service name to a composer
 * or a writer. The check for an open composer comes before anything else, because the branches
 * that show a sheet share one compose window state and would overwrite its slots.
 */
#include "composer/Branches.h"
#include "composer/ComposeWindow.h"
#include "composer/ServiceHooks.h"
#include "platform/social/SLComposeViewController.h"
#include "shared/Names.h"

namespace vellora::composer {

void handleShareRequest(const id& app, const PlistValue& userInfo)
{
    // A request while a composer is open is dropped unread, and the composer closes.
    if (composerOpen()) {
        scheduleWindowDismissal(app);
        return;
    }

    ShareRequest request = ShareRequest::fromUserInfo(userInfo);
    // Without a service name that is a string there is nothing to route by, so the request ends
    // here.
    if (!request.service)
        return;
    const NSString& name = *request.service;

    // Names must match exactly. One that equals none of these falls through the chain and nothing
    // happens.
    if (name.isEqualToString(service::twitter))
        composeSocialPost(app, request, social::SLServiceTypeTwitter);
    else if (name.isEqualToString(service::facebook))
        composeSocialPost(app, request, social::SLServiceTypeFacebook);
    else if (name.isEqualToString(service::sinaWeibo))
        composeSocialPost(app, request, social::SLServiceTypeSinaWeibo);
    else if (name.isEqualToString(service::tencentWeibo))
        composeSocialPost(app, request, social::SLServiceTypeTencentWeibo);
    else if (name.isEqualToString(service::mail))
        composeMail(app, request);
    else if (name.isEqualToString(service::message))
        composeMessage(app, request);
    else if (name.isEqualToString(service::reminders))
        writeReminder(request);
    else if (name.isEqualToString(service::notes))
        writeNote(request);
}

id handleVelloraMessageNamedWithUserInfo(const id& self, SEL, NSString, PlistValue userInfo)
{
    handleShareRequest(self, userInfo);
    return nullptr;
}

} // namespace vellora::composer
