#include "composer/BodyWriter.h"
#include "composer/Branches.h"
#include "composer/ComposeWindow.h"
#include "platform/messageui/MFMailComposeViewController.h"

#include <cstdint>

namespace vellora::composer {

using messageui::MFMailComposeViewController;
using objc::msgSend;
using objc::sel_registerName;

namespace {

using Arguments = std::vector<NSString::FormatArgument>;

NSString format(const char16_t* templateString, const Arguments& arguments)
{
    return NSString::stringWithFormat(templateString, arguments);
}

// The HTML body: the text, the links, then the image addresses, each escaped where it goes
// into the markup (as text or as a quoted attribute value). The literals are those of the
// templates "%@<p></p><p>%@</p><p></p><p></p>", "%@<p><a href=\"%@\">%@</a></p>",
// "%@<p></p><p></p>", "%@<p><img src=\"%@\"></p>" and "%@</body></html>", appended in place.
NSString mailBody(const ShareRequest& request)
{
    return BodyWriter::build([&](BodyWriter& body) {
        body.append(u"<html><body>");
        if (request.text) {
            body.append(u"<p></p><p>");
            body.appendEscapedHTML(request.text->units());
            body.append(u"</p><p></p><p></p>");
        }
        if (request.urls) {
            for (const NSString& link : *request.urls) {
                body.append(u"<p><a href=\"");
                body.appendEscapedHTML(link.units());
                body.append(u"\">");
                body.appendEscapedHTML(link.units());
                body.append(u"</a></p>");
            }
            body.append(u"<p></p><p></p>");
        }
        if (request.imageUrls) {
            for (const NSString& address : *request.imageUrls) {
                body.append(u"<p><img src=\"");
                body.appendEscapedHTML(address.units());
                body.append(u"\"></p>");
            }
        }
        body.append(u"</body></html>");
    });
}

} // namespace

void composeMail(const objc::id& app, const ShareRequest& request)
{
    if (!msgSend<bool()>(MFMailComposeViewController::staticClass(), sel_registerName("canSendMail")))
        return;

    auto& state = composeWindowState();
    state.rootController = VelloraViewController::create();
    state.mailComposer = MFMailComposeViewController::create();
    msgSend<void(id)>(
        state.mailComposer, sel_registerName("setMailComposeDelegate:"), id(state.rootController));

    msgSend<void(NSString, bool)>(
        state.mailComposer, sel_registerName("setMessageBody:isHTML:"), mailBody(request), true);

    // Mail names attachment types by media type: PNG is "image/png" there.
    if (request.images) {
        std::int32_t counter = 1;
        for (const SharedBytes& data : *request.images) {
            NSString fileName = format(u"image%d.png", { std::int64_t(counter++) });
            msgSend<void(Bytes, NSString, NSString)>(state.mailComposer,
                sel_registerName("addAttachmentData:mimeType:fileName:"), data.bytes(), NSString(u"image/png"),
                fileName);
        }
    }

    presentComposer(state.mailComposer);
}

} // namespace vellora::composer
