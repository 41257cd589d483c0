/*
 * Turns property-list bytes into a WebArchive and back. Reading parses the whole list, then passes
 * the main resource and each subresource through one dictionary reader; a single bad entry makes
 * the whole read fail. Writing builds the same dictionaries again and encodes them as a binary
 * list. Subframe archives are checked but not kept, so they are absent from what is written.
 * Resource bytes are shared through owner pointers: the caller's owner when reading, the archive
 * itself when writing.
 */
#include "platform/webkit/WebArchive.h"

#include "platform/foundation/internal/PlistIO.h"

namespace webkit {

namespace {

using foundation::PlistValue;

const NSString kMainResourceKey = u"WebMainResource";
const NSString kSubresourcesKey = u"WebSubresources";
const NSString kSubframeArchivesKey = u"WebSubframeArchives";
const NSString kURLKey = u"WebResourceURL";
const NSString kMIMETypeKey = u"WebResourceMIMEType";
const NSString kTextEncodingNameKey = u"WebResourceTextEncodingName";
const NSString kDataKey = u"WebResourceData";
const NSString kFrameNameKey = u"WebResourceFrameName";
const NSString kResponseKey = u"WebResourceResponse";

// A resource dictionary read key by key; none when a key is missing or of the wrong type.
std::optional<WebResource> readResource(const PlistValue& value)
{
    if (!value.dictionary())
        return std::nullopt;
    const NSString* url = value.stringForKey(kURLKey);
    const NSString* mimeType = value.stringForKey(kMIMETypeKey);
    const foundation::SharedBytes* data = value.dataForKey(kDataKey);
    // The test is on the pointers, not the contents: a URL that does not parse is still accepted
    // here and shows up later as a null URL().
    if (!url || !mimeType || !data)
        return std::nullopt;
    WebResource resource { *url, *mimeType, std::nullopt, *data };
    // Looked up without a type so that two cases stay apart: a missing key leaves the encoding
    // unset, while a key holding, say, a number rejects the resource.
    if (const PlistValue* encoding = value.objectForKey(kTextEncodingNameKey)) {
        if (!encoding->string())
            return std::nullopt;
        resource.textEncodingName = *encoding->string();
    }
    // Passed over, but only when they have the types WebKit writes.
    const PlistValue* frameName = value.objectForKey(kFrameNameKey);
    if (frameName && !frameName->string())
        return std::nullopt;
    const PlistValue* response = value.objectForKey(kResponseKey);
    if (response && !response->data())
        return std::nullopt;
    return resource;
}

// The resource's data is not copied: `owner` keeps it alive while the value is used.
PlistValue resourceValue(const WebResource& resource, std::shared_ptr<const void> owner)
{
    PlistValue value;
    value.setObjectForKey(kURLKey, resource.URLString);
    value.setObjectForKey(kMIMETypeKey, resource.MIMEType);
    // Left out rather than written empty, so that reading the bytes back gives an unset encoding
    // again.
    if (resource.textEncodingName)
        value.setObjectForKey(kTextEncodingNameKey, *resource.textEncodingName);
    value.setObjectForKey(kDataKey, foundation::SharedBytes(std::move(owner), resource.data));
    return value;
}

} // namespace

Ref<foundation::NSURL> WebResource::URL() const
{
    return foundation::NSURL::URLWithString(URLString);
}

Class* WebArchive::staticClass()
{
    static Class* cls = foundation::defineClass("WebArchive", NSObject::staticClass());
    return cls;
}

WebArchive::WebArchive(WebResource mainResource, std::vector<WebResource> subresources)
    : m_mainResource(std::move(mainResource))
    , m_subresources(std::move(subresources))
{
}

Ref<WebArchive> WebArchive::initWithData(
    std::span<const std::uint8_t> data, std::shared_ptr<const void> owner)
{
    auto plist = foundation::plistFromBytes(data, {}, nullptr, std::move(owner));
    if (!plist || !plist->dictionary())
        return nullptr;
    const PlistValue* mainValue = plist->objectForKey(kMainResourceKey);
    if (!mainValue)
        return nullptr;
    auto mainResource = readResource(*mainValue);
    if (!mainResource)
        return nullptr;

    // Collected before any archive exists, so a failure leaves nothing half built: with three
    // subresources and no MIME type in the second, the result is null, not an archive of two.
    std::vector<WebResource> subresources;
    if (const PlistValue* list = plist->objectForKey(kSubresourcesKey)) {
        if (!list->array())
            return nullptr;
        for (const PlistValue& item : *list->array()) {
            auto resource = readResource(item);
            if (!resource)
                return nullptr;
            subresources.push_back(std::move(*resource));
        }
    }
    // Checked one level deep: the value must be an array of dictionaries, but what a frame's
    // dictionary holds is not looked at.
    if (const PlistValue* frames = plist->objectForKey(kSubframeArchivesKey)) {
        if (!frames->array())
            return nullptr;
        for (const PlistValue& frame : *frames->array()) {
            if (!frame.dictionary())
                return nullptr;
        }
    }
    return objc::alloc<WebArchive>(staticClass(), std::move(*mainResource), std::move(subresources));
}

Ref<WebArchive> WebArchive::initWithMainResource(
    WebResource mainResource, std::vector<WebResource> subresources)
{
    return objc::alloc<WebArchive>(staticClass(), std::move(mainResource), std::move(subresources));
}

Bytes WebArchive::data() const
{
    PlistValue archive;
    // shared_from_this needs an archive already held by a shared pointer, as those from the two
    // init functions are. Each value made below holds this reference, so the resource bytes stay
    // alive until the list is encoded.
    const auto self = shared_from_this();
    archive.setObjectForKey(kMainResourceKey, resourceValue(m_mainResource, self));
    if (!m_subresources.empty()) {
        PlistValue::Array list;
        for (const WebResource& resource : m_subresources)
            list.push_back(resourceValue(resource, self));
        archive.setObjectForKey(kSubresourcesKey, std::move(list));
    }
    return foundation::plistToBytes(archive, foundation::PlistFormat::Binary);
}

} // namespace webkit
