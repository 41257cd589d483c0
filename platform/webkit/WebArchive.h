#pragma once

// WebArchive: the archive WebKit writes for copied or saved web content, a property list
// (binary or XML) holding "WebMainResource" and optional "WebSubresources", each resource
// a dictionary of "WebResourceURL", "WebResourceMIMEType", "WebResourceTextEncodingName"
// (may be missing), "WebResourceData" (and "WebResourceFrameName", "WebResourceResponse",
// which are passed over). Every key is read with its type checked.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSURL.h"
#include "platform/foundation/PlistValue.h"

#include <optional>
#include <span>
#include <vector>

namespace webkit {

using foundation::Bytes;
using foundation::Class;
using foundation::NSString;
using foundation::Ref;

// One resource of an archive, a plain value: it outlives the archive it came from.
struct WebResource {
    NSString URLString; // "WebResourceURL" as written
    NSString MIMEType; // "WebResourceMIMEType"
    std::optional<NSString> textEncodingName; // "WebResourceTextEncodingName", when present
    foundation::SharedBytes data; // "WebResourceData", possibly sharing the archive's bytes

    // The resource's address; null when URLString does not parse.
    Ref<foundation::NSURL> URL() const;
    friend bool operator==(const WebResource&, const WebResource&) = default;
};

class WebArchive : public foundation::NSObject {
public:
    static Class* staticClass();

    // initWithData: null for anything but a property list with a well-typed main resource
    // (and, when present, an array of well-typed subresources). With an `owner` that keeps
    // `data` alive, the resources' data are pieces of `data` rather than copies.
    static Ref<WebArchive> initWithData(
        std::span<const std::uint8_t> data, std::shared_ptr<const void> owner = nullptr);
    // initWithMainResource:subresources:subframeArchives: (no subframes here).
    static Ref<WebArchive> initWithMainResource(
        WebResource mainResource, std::vector<WebResource> subresources = {});

    const WebResource& mainResource() const { return m_mainResource; }
    const std::vector<WebResource>& subresources() const { return m_subresources; }
    // The archive as binary plist bytes, readable by initWithData.
    Bytes data() const;

    WebArchive(WebResource mainResource, std::vector<WebResource> subresources);

private:
    WebResource m_mainResource;
    std::vector<WebResource> m_subresources;
};

} // namespace webkit
