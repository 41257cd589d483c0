// The capture of the category VelloraAction: the responder copies its selection, the
// pasteboard is read within the image and link limits and put back as it was, the copied
// web archives are scanned for links and images, and one share request is sent. Only what
// the copy put is ever sent: a copy that did not reach the pasteboard, or a pasteboard
// that cannot be read, ends the capture with nothing sent and the pasteboard as it was.

#include "platform/foundation/CFStringEncoding.h"
#include "platform/foundation/NSData.h"
#include "platform/foundation/NSURL.h"
#include "platform/foundation/NSURLError.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UIResponder.h"
#include "platform/webkit/WebArchive.h"
#include "plugin/CompactStringList.h"
#include "plugin/PasteboardKeeper.h"
#include "plugin/Settings.h"
#include "plugin/ShareRequestSender.h"
#include "plugin/VelloraAction.h"
#include "shared/Names.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellora::plugin {

namespace {

using foundation::Bytes;
using foundation::NSURL;
using foundation::PlistValue;
using foundation::Ref;
using uikit::UIPasteboard;

// One of the two limits of the plug-in settings: 0 nothing of that kind, n > 0 at most n,
// -1 (and, since the settings take any integer, every other negative value) no limit.
struct Limit {
    std::int32_t value;

    bool isNone() const { return value == 0; }
    // Whether a list of `count` entries is still below the limit.
    bool leavesRoomAfter(std::size_t count) const { return value < 0 || count < std::size_t(value); }
    // How many entries of a list of `length` may be examined: all of them, or the first n.
    std::size_t examined(std::size_t length) const
    {
        return value < 0 ? length : std::min(length, std::size_t(value));
    }
};

Limit imageLimit()
{
    return { pluginSettings().imageLimit };
}
Limit linkLimit()
{
    return { pluginSettings().linkLimit };
}

bool isMessageLoadAddress(const NSString& address)
{
    return address.hasPrefix(kMessageLoadPrefix);
}

bool isSchemeCharacter(char16_t unit, bool first)
{
    bool letter = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
    return letter
        || (!first && ((unit >= u'0' && unit <= u'9') || unit == u'+' || unit == u'-' || unit == u'.'));
}

// Where the authority of `units` begins and ends, when it has one ("//" at its start or
// after its scheme).
std::optional<std::pair<std::size_t, std::size_t>> authorityOf(const std::u16string& units)
{
    std::size_t at = 0;
    while (at < units.size() && isSchemeCharacter(units[at], at == 0))
        ++at;
    at = at > 0 && at < units.size() && units[at] == u':' ? at + 1 : 0;
    if (units.compare(at, 2, u"//") != 0)
        return std::nullopt;
    std::size_t end = units.find_first_of(u"/?#", at + 2);
    return std::pair(at + 2, end == std::u16string::npos ? units.size() : end);
}

// A relative reference whose first segment holds a colon after text that cannot be a scheme
// ("12:30.html", "User_talk:Example"): RFC 3986 (section 4.2) writes it with "./" in front,
// and a browser reads it so.
bool isRelativeWithColonInFirstSegment(const std::u16string& units)
{
    const std::size_t colon = units.find_first_of(u":/?#");
    if (colon == std::u16string::npos || units[colon] != u':')
        return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeCharacter(units[i], i == 0))
            return true;
    return colon == 0;
}

// A value as a strict parse takes it, when a browser follows it but RFC 3986 refuses it:
// "./" in front of a relative reference whose first segment holds a colon, "[" and "]"
// outside the host, every "@" of the authority before the last one (the last one ends the
// user and password, as the WHATWG parser takes them) and every "#" after the first,
// percent-escaped. These are the only things the scan leaves that a strict parse can
// refuse; the host, the page's own escapes and all else stay as they are.
NSString escapedForParsing(const NSString& value)
{
    const std::u16string& units = value.units();
    auto authority = authorityOf(units);
    // Within the authority only what comes before the host (user and password) is escaped.
    std::size_t hostStart = 0, hostEnd = 0;
    if (authority) {
        std::size_t at = units.rfind(u'@', authority->second - 1);
        hostStart = at != std::u16string::npos && at >= authority->first ? at + 1 : authority->first;
        hostEnd = authority->second;
    }
    std::u16string out;
    out.reserve(units.size() + 16);
    if (isRelativeWithColonInFirstSegment(units))
        out += u"./";
    bool inFragment = false;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        const bool inHost = authority && i >= hostStart && i < hostEnd;
        const bool inUserInfo = authority && i >= authority->first && i + 1 < hostStart;
        if (!inHost && unit == u'[')
            out += u"%5B";
        else if (!inHost && unit == u']')
            out += u"%5D";
        else if (inUserInfo && unit == u'@')
            out += u"%40";
        else if (unit == u'#' && std::exchange(inFragment, true))
            out += u"%23";
        else
            out += unit;
    }
    return NSString(std::move(out));
}

Ref<NSURL> parsedValue(const NSString& value, const Ref<NSURL>& pageAddress)
{
    return pageAddress ? NSURL::URLWithStringRelativeToURL(value, pageAddress) : NSURL::URLWithString(value);
}

// A link or image value of the HTML as an absolute address, resolved against the page
// address when one is known (an absolute value stays as it is); none for a value that does
// not parse, resolves to an empty string, is a file address or is a message-load address.
// A value that parses only once escaped for parsing is sent escaped, as an address every
// reader of the request can parse again.
Ref<NSURL> absoluteAddressOfValue(const NSString& value, const Ref<NSURL>& pageAddress)
{
    Ref<NSURL> url = parsedValue(value, pageAddress);
    if (!url)
        url = parsedValue(escapedForParsing(value), pageAddress);
    Ref<NSURL> absolute = url ? url->absoluteURL() : nullptr;
    if (!absolute || absolute->isFileReferenceURL() || absolute->isFileURL())
        return nullptr;
    NSString string = absolute->absoluteString();
    if (string.isEmpty() || isMessageLoadAddress(string))
        return nullptr;
    return absolute;
}

// The decoded text, held by reference from here on: the scans read it where it lies.
Ref<const NSString> decodedText(const webkit::WebResource& resource)
{
    if (!resource.textEncodingName)
        return nullptr;
    foundation::CFStringEncoding encoding
        = foundation::CFStringConvertIANACharSetNameToEncoding(*resource.textEncodingName);
    std::optional<NSString> text = foundation::stringWithDataEncoding(
        resource.data, foundation::CFStringConvertEncodingToNSStringEncoding(encoding));
    return text ? std::make_shared<const NSString>(std::move(*text)) : nullptr;
}

std::vector<NSString> urlsFromHTMLStringOf(
    const objc::id& self, const Ref<const NSString>& html, bool isImage)
{
    return objc::msgSend<std::vector<NSString>(Ref<const NSString>, bool)>(
        self, objc::sel_registerName(kUrlsFromHTMLStringSelector), html, isImage);
}

PlistValue::Array stringArray(std::vector<NSString> strings)
{
    PlistValue::Array array;
    array.reserve(strings.size());
    for (NSString& s : strings)
        array.emplace_back(std::move(s));
    return array;
}

PlistValue::Array stringArray(CompactStringList strings)
{
    PlistValue::Array array;
    array.reserve(strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i)
        array.emplace_back(strings[i]);
    return array;
}

PlistValue::Array dataArray(std::vector<Bytes> blobs)
{
    PlistValue::Array array;
    array.reserve(blobs.size());
    for (Bytes& b : blobs)
        array.emplace_back(std::move(b));
    return array;
}

// Steps 4 to 7: what the copy put on the pasteboard, within the limits. The text waits in
// compact form while the web archives are decoded and scanned.
void readPasteboard(const UIPasteboard& pasteboard, std::vector<Bytes>& images, CompactStringList& urls,
    std::vector<foundation::SharedBytes>& webArchives, CompactStringList& heldText)
{
    std::optional<NSString> text;
    // 4. Pasteboard images. The image list is taken once: the first item's image is its
    // first element and is not added a second time. An image that cannot be encoded still
    // uses up its place.
    if (!imageLimit().isNone()) {
        const auto pasteboardImages = pasteboard.images();
        const std::size_t examined = imageLimit().examined(pasteboardImages.size());
        for (std::size_t i = 0; i < examined; ++i)
            if (auto png = uikit::UIImagePNGRepresentation(pasteboardImages[i]))
                images.push_back(std::move(*png));
    }

    // 5. Pasteboard addresses, the same way; a message-load address uses up its place.
    if (!linkLimit().isNone()) {
        const auto pasteboardURLs = pasteboard.URLs();
        const std::size_t examined = linkLimit().examined(pasteboardURLs.size());
        for (std::size_t i = 0; i < examined; ++i) {
            Ref<NSURL> absolute = pasteboardURLs[i] ? pasteboardURLs[i]->absoluteURL() : nullptr;
            NSString address = absolute ? absolute->absoluteString() : NSString();
            if (absolute && !isMessageLoadAddress(address))
                urls.push_back(std::move(address));
        }
    }

    // 6. Web archives of the items selected by the first item's types.
    webArchives = pasteboard.dataForPasteboardType(
        uikit::kWebArchivePboardType, pasteboard.itemSetWithPasteboardTypes(pasteboard.pasteboardTypes()));

    // 7. Text: the strings joined by line feeds, trimmed at both ends. A single string is
    // trimmed where it lies, without a joined copy of it.
    std::vector<NSString> strings = pasteboard.strings();
    if (strings.size() == 1) {
        text = std::move(strings.front()).stringByTrimmingWhitespaceAndNewlines();
    } else if (!strings.empty()) {
        std::u16string joined = strings.front().units();
        for (std::size_t i = 1; i < strings.size(); ++i) {
            joined += u'\n';
            joined += strings[i].units();
        }
        text = NSString(std::move(joined)).stringByTrimmingWhitespaceAndNewlines();
    }
    strings.clear();
    if (text)
        heldText.push_back(*std::exchange(text, std::nullopt));
}

} // namespace

void sendDictionaryFromSender(const objc::id& self, const objc::id& sender, const NSString& service)
{
    // 1. The working state of this call.
    CompactStringList urls; // a page's links are many
    std::vector<Bytes> images;
    std::vector<NSString> imageUrls;
    std::vector<Bytes> webImages;
    std::vector<foundation::SharedBytes> webArchives; // the pasteboard's own bytes, not a copy
    std::optional<NSString> text;
    Ref<NSURL> pageAddress;

    // 2. Save the pasteboard: its items are kept aside until step 8 has put them back.
    Ref<UIPasteboard> pasteboard = UIPasteboard::generalPasteboard();
    PasteboardKeeper keeper;
    if (!keeper.kept())
        return;

    CompactStringList heldText;
    try {
        // 3. Copy the selection.
        objc::msgSend<void(objc::id)>(self, objc::sel_registerName("copy:"), sender);
        // The pasteboard answers the earlier items when the copy did not reach it.
        if (!keeper.copyLanded())
            return;
        readPasteboard(*pasteboard, images, urls, webArchives, heldText);
    } catch (const std::exception&) {
        // Out of memory, most likely: what was read goes before the items are put back.
        images = {};
        urls = {};
        webArchives = {};
        heldText = {};
        keeper.putBack();
        return;
    }

    // 8. Restore the pasteboard; nothing below touches it. The request goes even when the
    // items could not be put back: they are kept aside, and what it carries is the copy's.
    keeper.putBack();

    // 9. Each web archive, in order. Its images are fetched after all links are known
    // (9.6 below): a fetch may then take only what room the request has left.
    std::vector<std::vector<Ref<NSURL>>> imagesOfArchives;
    for (foundation::SharedBytes& blob : webArchives) {
        // 9.1 The main resource outlives the archive object. The blob is let go here: the
        // main resource holds what of it is still read, and only until it is decoded.
        std::optional<webkit::WebResource> mainResource;
        if (Ref<webkit::WebArchive> archive = webkit::WebArchive::initWithData(blob, blob.owner()))
            mainResource = archive->mainResource();
        blob = {};
        if (!mainResource)
            continue;

        // 9.2 The first usable address of a main resource is the page address.
        if (!pageAddress) {
            Ref<NSURL> url = mainResource->URL();
            Ref<NSURL> absolute = url ? url->absoluteURL() : nullptr;
            if (absolute && !absolute->absoluteString().isEmpty()
                && !isMessageLoadAddress(absolute->absoluteString()))
                pageAddress = absolute;
        }

        // 9.3
        if (mainResource->MIMEType != u"text/html")
            continue;

        // 9.4 The undecoded bytes are not needed past here.
        Ref<const NSString> html = decodedText(*mainResource);
        mainResource->data = {};
        if (!html)
            continue;

        // The link values (9.5), then the image values: the image addresses are resolved
        // against the page address known at this archive. No fetch has run yet, so the
        // images are asked for whenever the pasteboard's images leave room; 9.6 tests the
        // limit again with the fetched images counted.
        std::vector<NSString> linkValues, imageValues;
        if (linkLimit().leavesRoomAfter(urls.size()))
            linkValues = urlsFromHTMLStringOf(self, html, false);
        if (imageLimit().leavesRoomAfter(images.size()))
            imageValues = urlsFromHTMLStringOf(self, html, true);
        // 9.7 The decoded text goes here, before the values become addresses.
        html = nullptr;

        // 9.5 Links.
        for (const NSString& value : linkValues) {
            if (!linkLimit().leavesRoomAfter(urls.size()))
                break;
            if (Ref<NSURL> address = absoluteAddressOfValue(value, pageAddress))
                urls.push_back(address->absoluteString());
        }
        linkValues = {};

        std::vector<Ref<NSURL>>& addresses = imagesOfArchives.emplace_back();
        for (const NSString& value : imageValues)
            if (Ref<NSURL> address = absoluteAddressOfValue(value, pageAddress))
                addresses.push_back(std::move(address));
    }

    // 10. The page address leads the list when the links left room for it.
    if (pageAddress && linkLimit().leavesRoomAfter(urls.size()))
        urls.insertFront(pageAddress->absoluteString());

    // 9.6 Images, fetched one after another, each within the room the request has left:
    // a request past the messaging center's bound would be dropped whole, text and links
    // with it. Once an image does not fit, no more are fetched; its address and those after
    // it stay in the list, as those of images whose fetch failed.
    if (!heldText.empty())
        text = std::exchange(heldText, {})[0];
    ShareRequestSize size(service);
    if (text)
        size.addEntry(key::text, *text);
    size.addEntry(key::urls);
    for (std::size_t i = 0; i < urls.size(); ++i)
        size.addString(urls[i]);
    size.addEntry(key::images);
    for (const Bytes& png : images)
        size.addData(png.size());
    size.addEntry(key::imageUrls);
    size.addEntry(key::webImages);
    bool requestFull = false;
    for (const std::vector<Ref<NSURL>>& addresses : imagesOfArchives) {
        if (!imageLimit().leavesRoomAfter(images.size() + webImages.size()))
            continue;
        for (const Ref<NSURL>& address : addresses) {
            NSString string = address->absoluteString();
            if (!size.fitsString(string))
                break;
            size.addString(string);
            imageUrls.push_back(std::move(string));
            if (requestFull)
                continue;
            Ref<foundation::NSError> error;
            auto body = foundation::NSData::dataWithContentsOfURL(
                *address, foundation::NSDataReadingUncached, size.roomForData(), &error);
            if (body) {
                size.addData(body->size());
                webImages.push_back(std::move(*body));
            } else if (error && error->code() == foundation::NSURLErrorDataLengthExceedsMaximum) {
                requestFull = true;
            }
            if (!imageLimit().leavesRoomAfter(images.size() + webImages.size()))
                break;
        }
    }

    // The addresses are all in imageUrls now.
    imagesOfArchives.clear();

    // 11. The request: "service" always, "text" when captured, each list when not empty.
    PlistValue::Dictionary request;
    request.emplace(key::service, service);
    if (text)
        request.emplace(key::text, std::move(*text));
    if (!urls.empty())
        request.emplace(key::urls, stringArray(std::move(urls)));
    if (!images.empty())
        request.emplace(key::images, dataArray(std::move(images)));
    if (!imageUrls.empty())
        request.emplace(key::imageUrls, stringArray(std::move(imageUrls)));
    if (!webImages.empty())
        request.emplace(key::webImages, dataArray(std::move(webImages)));

    // 12.
    sendShareRequest(std::move(request));
}

namespace {

void sendDictionaryFromSenderIMP(const objc::id& self, objc::SEL, objc::id sender, NSString service)
{
    // No exception reaches the host: one past the restore (out of memory while fetching or
    // building the request) leaves the pasteboard as it was and sends nothing.
    try {
        sendDictionaryFromSender(self, sender, service);
    } catch (const std::exception&) {
    }
}

__attribute__((constructor)) void addCaptureMethod()
{
    objc::class_addMethod<void, objc::id, NSString>(uikit::UIResponder::staticClass(),
        objc::sel_registerName(kSendDictionarySelector), &sendDictionaryFromSenderIMP, "v@:@@");
}

} // namespace

} // namespace vellora::plugin
