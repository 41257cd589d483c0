#include "composer/Branches.h"
#include "composer/ComposeWindow.h"
#include "platform/foundation/NSURL.h"
#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImage.h"

#include <cstddef>
#include <optional>

namespace vellora::composer {

using objc::msgSend;
using objc::sel_registerName;
using social::SLComposeViewController;

namespace {

void addImages(const id& composer, const std::optional<std::vector<SharedBytes>>& images)
{
    if (!images)
        return;
    for (const SharedBytes& data : *images) {
        // Data that is no image gives none; the sheet is asked all the same.
        Ref<uikit::UIImage> image = uikit::UIImage::imageWithData(data);
        msgSend<bool(id)>(composer, sel_registerName("addImage:"), id(image));
    }
}

void addURLs(const id& composer, const std::optional<std::vector<NSString>>& urls)
{
    if (!urls)
        return;
    for (const NSString& link : *urls) {
        id url = foundation::NSURL::URLWithString(link);
        msgSend<bool(id)>(composer, sel_registerName("addURL:"), url);
    }
}

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Whether a cut after `length` code units would split a surrogate pair.
bool splitsSurrogatePair(const NSString& text, std::size_t length)
{
    return length > 0 && length < text.length() && isHighSurrogate(text.characterAtIndex(length - 1))
        && isLowSurrogate(text.characterAtIndex(length));
}

// A prefix length strictly between `accepted` and `refused`, near their middle, that keeps
// every surrogate pair whole; none when there is no such length left to try.
std::optional<std::size_t> cutBetween(const NSString& text, std::size_t accepted, std::size_t refused)
{
    if (refused - accepted < 2)
        return std::nullopt;
    std::size_t cut = accepted + (refused - accepted) / 2;
    if (!splitsSurrogatePair(text, cut))
        return cut;
    // Either side of a pair's middle is a whole-character cut.
    if (cut - 1 > accepted)
        return cut - 1;
    if (cut + 1 < refused)
        return cut + 1;
    return std::nullopt;
}

// Offers the text, then finds the longest prefix that the sheet takes by halving the range
// between the longest prefix it took and the shortest it refused. A refused offer changes
// nothing, so the sheet keeps the last prefix it took, which is also the longest. A sheet
// that refuses everything keeps no text; an empty prefix is never offered.
void fitInitialText(const id& composer, const NSString& text)
{
    auto offer = [&](std::size_t length) {
        return msgSend<bool(NSString)>(composer, sel_registerName("setInitialText:"),
            length == text.length() ? text : text.substringToIndex(length));
    };
    if (offer(text.length()))
        return;
    std::size_t accepted = 0;
    std::size_t refused = text.length();
    while (auto cut = cutBetween(text, accepted, refused)) {
        if (offer(*cut))
            accepted = *cut;
        else
            refused = *cut;
    }
}

// The completion action: takes the sheet off the screen and closes the window, whatever
// the person did. It holds the application object for as long as the sheet keeps it.
social::SLComposeViewControllerCompletionHandler completionAction(const id& app)
{
    return [app](social::SLComposeViewControllerResult) {
        auto& state = composeWindowState();
        msgSend<void(bool, uikit::CompletionBlock)>(state.socialComposer.lock(),
            sel_registerName("dismissViewControllerAnimated:completion:"), true, uikit::CompletionBlock());
        state.socialComposer.reset();
        scheduleWindowDismissal(app);
    };
}

} // namespace

void composeSocialPost(const objc::id& app, const ShareRequest& request, const NSString& serviceType)
{
    auto& state = composeWindowState();

    // The platform hands the sheet out without an owner; until it is presented, this
    // function's reference keeps it.
    id composer = msgSend<id(NSString)>(SLComposeViewController::staticClass(),
        sel_registerName("composeViewControllerForServiceType:"), serviceType);
    if (!composer)
        return;
    state.socialComposer = composer;

    id view = msgSend<id()>(composer, sel_registerName("view"));
    id clear = msgSend<id()>(uikit::UIColor::staticClass(), sel_registerName("clearColor"));
    msgSend<void(id)>(view, sel_registerName("setBackgroundColor:"), clear);

    addImages(composer, request.images);
    addImages(composer, request.webImages);
    addURLs(composer, request.urls);
    if (request.text && !request.text->isEmpty())
        fitInitialText(composer, *request.text);

    msgSend<void(social::SLComposeViewControllerCompletionHandler)>(
        composer, sel_registerName("setCompletionHandler:"), completionAction(app));

    presentComposer(composer);
}

} // namespace vellora::composer
