#pragma once

// UIPasteboard: the general pasteboard, one for the whole device, shared by every process
// of the device root, and the named pasteboards beside it. Each pasteboard's items live in
// one binary plist file under the root (an array of dictionaries, each mapping a type
// identifier to a property-list value). Every read takes the file as it stands; every
// write takes an exclusive flock on a lock file beside it and replaces the file
// atomically, so a reader sees the old items or the new ones. The lock file also holds
// the pasteboard's change count, moved by each write once its items are in place. A
// process decodes a file once per change of it (its inode, size and change time) and its
// readers share those items; after a write of its own it keeps the items it wrote.
//
// Values by type: strings under "public.utf8-plain-text" / "public.text", addresses as
// strings under "public.url", images as PNG data under "public.png" (JPEG under
// "public.jpeg" and GIF under "com.compuserve.gif" are read too), web archives as data
// under "Apple Web Archive pasteboard type".

#include "platform/foundation/NSError.h"
#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSURL.h"
#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIImage.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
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
    // pasteboardWithName:create: the pasteboard of that name, a file beside the general
    // one, made on its first write. Null for a name that is no plain file name, and,
    // without `create`, for a pasteboard that has no file. Every named pasteboard of this
    // device outlives its process, as a persistent one of the phone does.
    static Ref<UIPasteboard> pasteboardWithName(const NSString& name, bool create);
    // removePasteboardWithName: its file goes (a failure is told to the report observer).
    static void removePasteboardWithName(const NSString& name);

    const NSString& name() const { return m_name; }
    // The file that holds the items, under the current device root.
    std::filesystem::path filePath() const;

    // changeCount: moves with every write whose items reached the pasteboard, in every
    // process of the device; 0 for a pasteboard never written. -1 when the count cannot
    // be read (told to the report observer): never a count it does not have.
    long changeCount() const;

    // All items, in order; empty when the pasteboard is empty or missing, and also when it
    // cannot be read (told to the report observer): readItems() tells that apart.
    std::vector<PasteboardItem> items() const;
    // The same items, or none when the pasteboard cannot be read (a folder or another
    // non-file in its file's place, a file that cannot be opened or read), `error` then
    // telling why. A missing file is an empty pasteboard; bytes that are no item list
    // read as no items.
    std::optional<std::vector<PasteboardItem>> readItems(Ref<foundation::NSError>* error = nullptr) const;
    // Replaces every item; an empty list empties the pasteboard. setItems(items()) leaves
    // the file's items exactly as they were. The phone's setter answers nothing: a failure
    // is told to the report observer only.
    void setItems(std::vector<PasteboardItem> items);
    // Same as setItems, answering whether the new items were stored (`error` telling why not).
    bool writeItems(std::vector<PasteboardItem> items, Ref<foundation::NSError>* error = nullptr);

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

    // Not the phone's: a seam for the device's tools, which tell the person what the
    // phone keeps to itself. The observer hears, on the thread concerned, of every read,
    // write or removal of a pasteboard that failed, and of the end of every copy: of a
    // responder (so it can tell the copy's writes from those that follow). Nothing of the
    // device installs one.
    struct Report {
        enum class Event { CopyEnded, ReadFailed, WriteFailed, RemoveFailed };
        Event event = Event::CopyEnded;
        NSString pasteboard; // its name; empty for CopyEnded
        std::filesystem::path file;
        // Made by a responder's copy: (within UIResponder's copy:).
        bool duringCopy = false;
        std::string reason; // in words, naming the path
    };
    static void setReportObserver(std::function<void(const Report&)> observer);

    // Held by UIResponder's copy: while the responder copies.
    class CopyScope {
    public:
        CopyScope();
        ~CopyScope();
        CopyScope(const CopyScope&) = delete;
        CopyScope& operator=(const CopyScope&) = delete;
    };

private:
    // What this process last read or wrote of the file; shared by its readers.
    struct Cache;
    // Null when the file cannot be read, `reason` then saying why.
    std::shared_ptr<const std::vector<PasteboardItem>> currentItems(std::string& reason) const;
    // The items of the accessors, which answer none when the pasteboard cannot be read.
    std::shared_ptr<const std::vector<PasteboardItem>> itemsOrNone() const;
    void tell(Report::Event event, std::string reason) const;

    NSString m_name;
    std::shared_ptr<Cache> m_cache;
};

} // namespace uikit
