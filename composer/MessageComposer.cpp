/*
 * Shows a share request in the platform's text message sheet. composeMessage asks what the device
 * can send, and goes on if it can send either text or attachments. It then puts a new root
 * controller and sheet into the shared compose window state, makes the controller the sheet's
 * delegate, and fills in the body and images before presentComposer shows the sheet.
 */
#include "composer/BodyWriter.h"
#include "composer/Branches.h"
#include "composer/ComposeWindow.h"
#include "platform/messageui/MFMessageComposeViewController.h"

#include <cstdint>

namespace vellora::composer {

using messageui::MFMessageComposeViewController;
using objc::msgSend;
using objc::sel_registerName;

namespace {

using Arguments = std::vector<NSString::FormatArgument>;

NSString format(const char16_t* templateString, const Arguments& arguments)
{
    return NSString::stringWithFormat(templateString, arguments);
}

bool canSendText()
{
    return msgSend<bool()>(MFMessageComposeViewController::staticClass(), sel_registerName("canSendText"));
}

bool canSendAttachments()
{
    return msgSend<bool()>(
        MFMessageComposeViewController::staticClass(), sel_registerName("canSendAttachments"));
}

// The plain body: the text, then two spaces and each link after one more space (the
// templates "%@%@", "%@  " and "%@ %@", appended in place).
NSString messageBody(const ShareRequest& request)
{
    return BodyWriter::build([&](BodyWriter& body) {
        if (request.text)
            body.append(request.text->units());
        if (request.urls) {
            // Text "Hi" with links "a" and "b" gives "Hi   a b", with three spaces before the
            // first link. A list that is present but empty still adds these two spaces.
            body.append(u"  ");
            for (const NSString& link : *request.urls) {
                body.append(u" ");
                body.append(link.units());
            }
        }
    });
}

// Attaches each entry as a PNG file named from the counter; a refused attachment still
// uses up its name.
void attachImages(const id& composer, const std::optional<std::vector<SharedBytes>>& images, std::int32_t& counter)
{
    if (!images)
        return;
    for (const SharedBytes& data : *images) {
        NSString filename = format(u"image%d.png", { std::int64_t(counter++) });
        msgSend<bool(Bytes, NSString, NSString)>(composer,
            sel_registerName("addAttachmentData:typeIdentifier:filename:"), data.bytes(), NSString(u"public.png"),
            filename);
    }
}

} // namespace

void composeMessage(const objc::id& app, const ShareRequest& request)
{
    if (!canSendText() && !canSendAttachments())
        return;

    // The sheet does not own its delegate, so the controller must stay in the state for as long as
    // the sheet may call it.
    auto& state = composeWindowState();
    state.rootController = VelloraViewController::create();
    state.messageComposer = MFMessageComposeViewController::create();
    msgSend<void(id)>(
        state.messageComposer, sel_registerName("setMessageComposeDelegate:"), id(state.rootController));

    // Each ability is tested again on its own, so a device with just one of them still gets that
    // part.
    if (canSendText())
        msgSend<void(NSString)>(state.messageComposer, sel_registerName("setBody:"), messageBody(request));

    if (canSendAttachments()) {
        // One counter runs through both lists by reference, which keeps the names distinct: two
        // images and one web image become image1.png, image2.png and image3.png.
        std::int32_t counter = 1;
        attachImages(state.messageComposer, request.images, counter);
        attachImages(state.messageComposer, request.webImages, counter);
    }

    presentComposer(state.messageComposer);
}

} // namespace vellora::composer
