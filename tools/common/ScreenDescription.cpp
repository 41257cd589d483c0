/*
 * Describes a presented controller as a property list and finds the bytes of a blob again by its
 * digest. The controller's dynamic type picks the description: social sheet, mail, message, or
 * just a class name. A sheet's images pass through a cache of PNG encodings that description and
 * lookup share, so both work on the same bytes. Attachments have no cache and are hashed each time
 * they are described or looked for.
 */
#include "tools/common/ScreenDescription.h"

#include "tools/common/PlistJSON.h"
#include "platform/messageui/MFMailComposeViewController.h"
#include "platform/messageui/MFMessageComposeViewController.h"
#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIImage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace springboard {

namespace {

using foundation::NSString;
using foundation::PlistValue;

// The PNG encoding of each image of the sheet described last: the screen is asked again
// and again while a sheet is up, and a large image takes long to encode. A sheet only
// ever gains images, so the encodings made so far stay right.
struct SheetImages {
    // Weak, so the cache does not keep a dismissed sheet alive.
    std::weak_ptr<const objc::Object> sheet;
    // Runs parallel to the digests and to the sheet's own images: index i means the same image in
    // all three.
    std::vector<std::optional<foundation::Bytes>> pngs;
    std::vector<std::string> digests; // of each PNG, "" for an image that has none
};

// The result refers to the one static cache, which a call for another sheet clears, so use it
// before asking for the next. Nothing locks it: calls belong on the main run loop.
const SheetImages& sheetImages(const social::SLComposeViewController& sheet)
{
    static SheetImages s_last;
    auto self = sheet.weak_from_this();
    // Two weak pointers share an owner when neither orders before the other. Comparing owners
    // rather than addresses tells a new sheet from an old one whose memory it reuses. The expired
    // test also covers the first call, when the cache holds no sheet.
    if (s_last.sheet.owner_before(self) || self.owner_before(s_last.sheet) || s_last.sheet.expired()) {
        s_last.sheet = self;
        s_last.pngs.clear();
        s_last.digests.clear();
    }
    const auto& images = sheet.images();
    // Encodes only what is new: with 2 encodings kept and 3 images on the sheet, just index 2 is
    // done. An image that gives no PNG still takes a slot, which keeps the indexes aligned and
    // stops it being tried again.
    while (s_last.pngs.size() < images.size()) {
        s_last.pngs.push_back(uikit::UIImagePNGRepresentation(images[s_last.pngs.size()]));
        s_last.digests.push_back(
            s_last.pngs.back() ? foundation::sha256Hex(*s_last.pngs.back()) : std::string());
    }
    return s_last;
}

const std::vector<std::optional<foundation::Bytes>>& imagePNGs(const social::SLComposeViewController& sheet)
{
    return sheetImages(sheet).pngs;
}

PlistValue describeSheet(const social::SLComposeViewController& sheet)
{
    PlistValue::Array images;
    // Images without a PNG are left out, so positions here can differ from the sheet's: if the
    // second of three has none, the third is described second.
    for (const auto& png : imagePNGs(sheet)) {
        if (png)
            images.emplace_back(*png);
    }
    PlistValue::Array urls;
    for (const auto& url : sheet.urls())
        urls.emplace_back(url->absoluteString());

    PlistValue description;
    description.setObjectForKey(u"kind", u"social");
    // A service type with no account name is described with an empty string, so the key is present
    // either way.
    description.setObjectForKey(u"serviceType",
        NSString::fromUTF8(
            social::SLComposeViewController::accountNameForServiceType(sheet.serviceType()).value_or("")));
    description.setObjectForKey(u"initialText", sheet.initialText().value_or(NSString()));
    description.setObjectForKey(u"images", std::move(images));
    description.setObjectForKey(u"urls", std::move(urls));
    return description;
}

PlistValue::Array describeAttachments(const std::vector<messageui::MFAttachment>& attachments)
{
    PlistValue::Array described;
    for (const auto& attachment : attachments)
        described.push_back(describeAttachment(attachment));
    return described;
}

PlistValue describeMail(const messageui::MFMailComposeViewController& mail)
{
    PlistValue description;
    description.setObjectForKey(u"kind", u"mail");
    // Only one of the two keys is set, and which one tells the reader how to take the body.
    description.setObjectForKey(mail.isHTML() ? u"htmlBody" : u"body", mail.messageBody());
    description.setObjectForKey(u"attachments", describeAttachments(mail.attachments()));
    return description;
}

PlistValue describeMessage(const messageui::MFMessageComposeViewController& message)
{
    PlistValue description;
    description.setObjectForKey(u"kind", u"message");
    description.setObjectForKey(u"body", message.body());
    description.setObjectForKey(u"attachments", describeAttachments(message.attachments()));
    return description;
}

} // namespace

PlistValue describeController(const uikit::UIViewController& controller)
{
    if (const auto* sheet = dynamic_cast<const social::SLComposeViewController*>(&controller))
        return describeSheet(*sheet);
    if (const auto* mail = dynamic_cast<const messageui::MFMailComposeViewController*>(&controller))
        return describeMail(*mail);
    if (const auto* message = dynamic_cast<const messageui::MFMessageComposeViewController*>(&controller))
        return describeMessage(*message);
    PlistValue description;
    // A controller without a class object is reported under the base class name.
    description.setObjectForKey(u"class",
        NSString::fromUTF8(controller.isa() ? controller.isa()->name() : std::string("UIViewController")));
    return description;
}

// The digest given here is what blobOfController compares against, so both must hash the same data
// in the same hex form.
PlistValue describeAttachment(const messageui::MFAttachment& attachment)
{
    PlistValue description;
    description.setObjectForKey(u"fileName", attachment.fileName);
    description.setObjectForKey(u"type", attachment.type);
    description.setObjectForKey(u"bytes", static_cast<std::int64_t>(attachment.data.size()));
    description.setObjectForKey(u"sha256", NSString::fromUTF8(foundation::sha256Hex(attachment.data)));
    return description;
}

// A controller that is not one of the three composers is never reported as finished.
bool isFinishedComposer(const uikit::UIViewController& controller)
{
    if (const auto* sheet = dynamic_cast<const social::SLComposeViewController*>(&controller))
        return sheet->isFinished();
    if (const auto* mail = dynamic_cast<const messageui::MFMailComposeViewController*>(&controller))
        return mail->isFinished();
    if (const auto* message = dynamic_cast<const messageui::MFMessageComposeViewController*>(&controller))
        return message->isFinished();
    return false;
}

// Returns a copy, so the bytes outlast the controller and the cache. When several blobs are equal
// the first is returned, which makes no difference to the caller.
std::optional<foundation::Bytes> blobOfController(
    const uikit::UIViewController& controller, const std::string& sha256)
{
    if (const auto* sheet = dynamic_cast<const social::SLComposeViewController*>(&controller)) {
        // Brings the cache up to date first, so an image added since the last description can be
        // found too.
        const SheetImages& images = sheetImages(*sheet);
        for (std::size_t i = 0; i < images.pngs.size(); ++i) {
            if (images.pngs[i] && images.digests[i] == sha256)
                return images.pngs[i];
        }
        return std::nullopt;
    }
    // Stays null for a controller that holds no attachments; the loop tests it before reading the
    // size and then runs zero times.
    const std::vector<messageui::MFAttachment>* attachments = nullptr;
    if (const auto* mail = dynamic_cast<const messageui::MFMailComposeViewController*>(&controller))
        attachments = &mail->attachments();
    else if (const auto* message
        = dynamic_cast<const messageui::MFMessageComposeViewController*>(&controller))
        attachments = &message->attachments();
    for (std::size_t i = 0; attachments && i < attachments->size(); ++i) {
        if (foundation::sha256Hex((*attachments)[i].data) == sha256)
            return (*attachments)[i].data;
    }
    return std::nullopt;
}

} // namespace springboard
