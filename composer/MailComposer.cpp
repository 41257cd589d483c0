#include "composer/Branches.h"
#include "composer/ComposeWindow.h"
#include "composer/HTMLEscape.h"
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
// into the markup (as text or as a quoted attribute value).
NSString mailBody(const ShareRequest& request)
{
    NSString body = u"<html><body>";
    if (request.text)
        body = format(u"%@<p></p><p>%@</p><p></p><p></p>", { body, escapeHTML(*request.text) });
    if (request.urls) {
        for (const NSString& link : *request.urls) {
            NSString escaped = escapeHTML(link);
            body = format(u"%@<p><a href=\"%@\">%@</a></p>", { body, escaped, escaped });
        }
        body = format(u"%@<p></p><p></p>", { body });
    }
    if (request.imageUrls) {
        for (const NSString& address : *request.imageUrls)
            body = format(u"%@<p><img src=\"%@\"></p>", { body, escapeHTML(address) });
    }
    return format(u"%@</body></html>", { body });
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
