#pragma once

// UIPasteboard: the general pasteboard, one for the whole device, shared by every process
// of the device root. Its items live in one binary plist file under the root (an array of
// dictionaries, each mapping a type identifier to a property-list value). Every read
// takes the file as it stands; every write takes an exclusive flock on a lock file beside
// it and replaces the file atomically, so a reader sees the old items or the new ones.
// A process decodes the file once per change of it (its inode, size and change time) and
// its readers share those items; after a write of its own it keeps the items it wrote.
//
// Values by type: strings under "public.utf8-plain-text" / "public.text", addresses as
// strings under "public.url", images as PNG data under "public.png" (JPEG under
// "public.jpeg" and GIF under "com.compuserve.gif" are read too), web archives as data
// under "Apple Web Archive pasteboard type".

#include "platform/foundation/ErrorOr.h"
#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSURL.h"
#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIImage.h"

#include <set>
#include <vector>

namespace uikit {

using foundation::NSString;
using foundation::NSURL;
using foundation::PlistValue;

// One pasteboard item: type identifier -> value.
using PasteboardItem = PlistValue::Dictionary;

inline const NSString kUTTypeUTF8PlainText = u"public.utf8-plain-text";
inline const NSString kUTTypeText = u"public.text";
inline const NSString kUTTypeURL = u"public.url";
inline const NSString kUTTypePNG = u"public.png";
inline const NSString kUTTypeJPEG = u"public.jpeg";
inline const NSString kUTTypeGIF = u"com.compuserve.gif";
inline const NSString kWebArchivePboardType = u"Apple Web Archive pasteboard type";

class UIPasteboard : public foundation::NSObject {
public:
    static Class* staticClass();

    // The device's general pasteboard (the file under the current device root).
    static Ref<UIPasteboard> generalPasteboard();

    // All items, in order; empty when the pasteboard is empty, missing or unreadable.
    std::vector<PasteboardItem> items() const;
    // The same items, or the reason the pasteboard's file cannot be read as a file (a
    // folder or another non-file in its place, a file that cannot be opened). A missing
    // file is an empty pasteboard; bytes that are no item list read as no items, as above.
    foundation::ErrorOr<std::vector<PasteboardItem>> readItems() const;
    // Replaces every item; an empty list empties the pasteboard. setItems(items()) leaves
    // the file's items exactly as they were. Failures to write go unnoticed, as on the phone.
    void setItems(std::vector<PasteboardItem> items);
    // Same as setItems, answering whether the new items were stored.
    foundation::ErrorOr<void> writeItems(std::vector<PasteboardItem> items);

    // The first item's image, or null.
    Ref<UIImage> image() const;
    // The image of every item that holds a decodable one, in item order.
    std::vector<Ref<UIImage>> images() const;
    // The first item's address ("public.url"), or null.
    Ref<NSURL> URL() const;
    // The address of every item that holds one that parses, in item order.
    std::vector<Ref<NSURL>> URLs() const;
    // The string of every item that holds one ("public.utf8-plain-text", else
    // "public.text"), in item order.
    std::vector<NSString> strings() const;

    // The first item's type identifiers (empty when there is no item).
    std::vector<NSString> pasteboardTypes() const;
    // The indexes of the items that hold any of `types`, always the first item among them
    // when there is one; empty when the pasteboard is empty.
    std::set<std::size_t> itemSetWithPasteboardTypes(const std::vector<NSString>& types) const;
    // The data values of `type` in the items of `itemSet`, in item order (possibly none;
    // values of another property-list type are left out). The blobs share the bytes the
    // pasteboard holds.
    std::vector<foundation::SharedBytes> dataForPasteboardType(
        const NSString& type, const std::set<std::size_t>& itemSet) const;
};

} // namespace uikit
