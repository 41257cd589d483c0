/*
 * Finds the unfinished composer sheet in the visible windows and finishes it as the one argument
 * says. tapComposer() checks the argument, gets the sheet from openComposer() and matches the tap
 * to the kind of sheet before calling its finish(). A refusal comes before any finish(), so a
 * refused tap leaves the sheet as it was.
 */
#include "tools/common/ComposerTaps.h"

#include "platform/messageui/MFMailComposeViewController.h"
#include "platform/messageui/MFMessageComposeViewController.h"
#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIWindow.h"

#include <memory>

namespace springboard {

namespace {

using messageui::MFMailComposeViewController;
using messageui::MFMessageComposeViewController;
using objc::Ref;
using social::SLComposeViewController;
using uikit::UIViewController;

// A sheet that has finished but is still presented does not count, so it cannot be tapped a second
// time.
bool isUnfinishedComposer(const Ref<UIViewController>& controller)
{
    if (auto post = std::dynamic_pointer_cast<SLComposeViewController>(controller))
        return !post->isFinished();
    if (auto mail = std::dynamic_pointer_cast<MFMailComposeViewController>(controller))
        return !mail->isFinished();
    if (auto message = std::dynamic_pointer_cast<MFMessageComposeViewController>(controller))
        return !message->isFinished();
    return false;
}

// The composer sheet presented in a visible window, the newest window first; null when
// none is waiting for the person.
Ref<UIViewController> openComposer()
{
    auto windows = uikit::UIWindow::allWindows();
    for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
        if ((*window)->isHidden())
            continue;
        // Follows the chain of presented controllers up from the root, so a composer is found even
        // when something else is presented over it. With two in one chain, the one nearer the root
        // is taken.
        for (auto controller = (*window)->rootViewController(); controller;
             controller = controller->presentedViewController()) {
            if (isUnfinishedComposer(controller))
                return controller;
        }
    }
    return nullptr;
}

device::ControlReply refused(const std::string& error)
{
    return { false, {}, error };
}

device::ControlReply done(const std::string& output)
{
    return { true, output, {} };
}

} // namespace

device::ControlReply tapComposer(const std::vector<std::string>& args)
{
    if (args.size() != 1 || (args[0] != "post" && args[0] != "cancel" && args[0] != "send"))
        return refused("tap takes one of post, cancel or send");
    const std::string& tap = args[0];
    auto composer = openComposer();
    if (!composer)
        return refused("no composer is open: share to a social service, Mail or Message first");

    // A post sheet is dealt with completely here. What goes on below is a mail or a message, the
    // only other kinds isUnfinishedComposer() accepts.
    if (auto post = std::dynamic_pointer_cast<SLComposeViewController>(composer)) {
        if (tap == "send")
            return refused("the open composer is a social post: tap post or cancel");
        bool posted = tap == "post";
        post->finish(posted ? social::SLComposeViewControllerResultDone
                            : social::SLComposeViewControllerResultCancelled);
        return done(posted ? "posted" : "cancelled");
    }
    // Not "send" may still mean "post" at this point; both branches refuse that before finish(),
    // so there false means cancel.
    bool sent = tap == "send";
    if (auto mail = std::dynamic_pointer_cast<MFMailComposeViewController>(composer)) {
        if (tap == "post")
            return refused("the open composer is a mail: tap send or cancel");
        mail->finish(sent ? messageui::MFMailComposeResultSent : messageui::MFMailComposeResultCancelled);
    } else if (auto message = std::dynamic_pointer_cast<MFMessageComposeViewController>(composer)) {
        if (tap == "post")
            return refused("the open composer is a message: tap send or cancel");
        message->finish(
            sent ? messageui::MessageComposeResultSent : messageui::MessageComposeResultCancelled);
    }
    return done(sent ? "sent" : "cancelled");
}

void registerTapCommand()
{
    // Registering again is harmless: it stores the same handler under the same name.
    device::ControlServer::registerCommand("tap", &tapComposer);
}

} // namespace springboard
