#pragma once

// NSURL: an address parsed as an RFC 3986 URI reference (liburiparser, strict), possibly
// relative to a base address. A URL is immutable once made.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSString.h"

namespace foundation {

class NSURL : public NSObject {
public:
    static Class* staticClass();

    // URLWithString: null when `string` is empty or is no RFC 3986 URI reference.
    static Ref<NSURL> URLWithString(const NSString& string);
    // URLWithString:relativeToURL: the reference `string` (null when it does not parse)
    // with `baseURL` as its base; a null base gives the same as URLWithString.
    static Ref<NSURL> URLWithStringRelativeToURL(const NSString& string, const Ref<NSURL>& baseURL);

    // The reference as it was given.
    const NSString& relativeString() const { return m_string; }
    const Ref<NSURL>& baseURL() const { return m_baseURL; }
    // The reference resolved against its base (RFC 3986 section 5); a URL without base, or
    // whose base is itself not absolute, is its own absolute form.
    Ref<NSURL> absoluteURL() const;
    NSString absoluteString() const;
    // The scheme of the absolute form, as written ("" when there is none).
    NSString scheme() const;
    // The absolute form's scheme is "file" (in any case).
    bool isFileURL() const;
    // A file URL whose path begins with "/.file/id=".
    bool isFileReferenceURL() const;

    NSURL(NSString string, Ref<NSURL> baseURL, NSString absolute);

private:
    NSString m_string;
    Ref<NSURL> m_baseURL;
    NSString m_absoluteString;
};

} // namespace foundation
