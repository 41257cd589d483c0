#include "platform/uikit/UIPasteboard.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/OwnedFiles.h"
#include "platform/foundation/PlistIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uikit {

namespace {

using foundation::Bytes;
using foundation::Error;
using foundation::ErrorOr;
using foundation::SharedBytes;

// The pasteboard's file and its lock beside it, under the current device root: resolved
// again only when the root changes (every accessor of a capture asks for the file).
struct PasteboardPaths {
    std::uint64_t rootChanges = ~std::uint64_t(0);
    std::filesystem::path file;
    std::filesystem::path lock;
};

const PasteboardPaths& pasteboardPaths()
{
    thread_local PasteboardPaths s_paths;
    if (std::uint64_t changes = device::DeviceRoot::changes(); changes != s_paths.rootChanges) {
        s_paths.file = device::DeviceRoot::resolve(device::paths::pasteboard);
        s_paths.lock = s_paths.file;
        s_paths.lock.replace_extension(".lock");
        s_paths.rootChanges = changes;
    }
    return s_paths;
}

const std::filesystem::path& pasteboardPath() { return pasteboardPaths().file; }
const std::filesystem::path& lockPath() { return pasteboardPaths().lock; }

// What the file held when it was last read or written; a write always makes a new file
// (atomic rename), so the same inode, size and change time mean the same items.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed {};
    // The device root it was under: another root is another file.
    std::uint64_t rootChanges = 0;
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec
            && rootChanges == other.rootChanges;
    }
};

using ItemList = std::vector<PasteboardItem>;

// The items of the file as it was last seen by this process, shared by every reader until
// the file changes: a capture asks for images, addresses, types, blobs and strings one
// after another, and they all come from one decoding (or from the items this process
// wrote, without any).
std::mutex s_cacheMutex;
std::optional<FileIdentity> s_cachedIdentity;
std::shared_ptr<const ItemList> s_cachedItems;

std::optional<FileIdentity> identityOf(const std::filesystem::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity { info.st_dev, info.st_ino, info.st_size, info.st_ctim, pasteboardPaths().rootChanges };
}

ItemList itemsInFile(const std::filesystem::path& path)
{
    // Images and archives are most of the file: their values keep the bytes read.
    auto plist = foundation::readPlistFileSharingData(path);
    ItemList items;
    if (!plist || !plist->array())
        return items;
    for (const PlistValue& value : *plist->array()) {
        if (const PasteboardItem* item = value.dictionary())
            items.push_back(*item);
    }
    return items;
}

std::shared_ptr<const ItemList> currentItems()
{
    const std::filesystem::path& path = pasteboardPath();
    std::lock_guard lock(s_cacheMutex);
    auto identity = identityOf(path);
    if (!identity) {
        s_cachedIdentity.reset();
        s_cachedItems.reset();
        return std::make_shared<const ItemList>();
    }
    if (s_cachedIdentity != identity || !s_cachedItems) {
        s_cachedItems = std::make_shared<const ItemList>(itemsInFile(path));
        // Taken again after the read: a write in between must not be cached as read.
        s_cachedIdentity = identityOf(path) == identity ? identity : std::nullopt;
    }
    return s_cachedItems;
}

// Strings and data come back from the file exactly as written; numbers, dates and the
// like may come back in another form, so items holding them are read back from the file.
bool readsBackAsWritten(const ItemList& items)
{
    for (const PasteboardItem& item : items)
        for (const auto& [type, value] : item)
            if (!value.string() && !value.data())
                return false;
    return true;
}

// After a write of this process, under the pasteboard's lock (so the file is still the
// one written): its items stand for the file without reading it back.
void rememberWrittenItems(const std::filesystem::path& path, ItemList items)
{
    std::lock_guard lock(s_cacheMutex);
    s_cachedIdentity = readsBackAsWritten(items) ? identityOf(path) : std::nullopt;
    s_cachedItems = s_cachedIdentity ? std::make_shared<const ItemList>(std::move(items)) : nullptr;
}

void forgetItems()
{
    std::lock_guard lock(s_cacheMutex);
    s_cachedIdentity.reset();
    s_cachedItems.reset();
}

// The lock beside the pasteboard file, held while the object lives.
class PasteboardLock {
public:
    explicit PasteboardLock(const std::filesystem::path& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
            }
        }
    }
    ~PasteboardLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing releases the flock
    }
    PasteboardLock(const PasteboardLock&) = delete;
    PasteboardLock& operator=(const PasteboardLock&) = delete;
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd;
};

const NSString* stringOf(const PasteboardItem& item, const NSString& type)
{
    auto it = item.find(type);
    return it == item.end() ? nullptr : it->second.string();
}

const foundation::SharedBytes* dataOf(const PasteboardItem& item, const NSString& type)
{
    auto it = item.find(type);
    return it == item.end() ? nullptr : it->second.data();
}

Ref<UIImage> imageOf(const PasteboardItem& item)
{
    for (const NSString* type : { &kUTTypePNG, &kUTTypeJPEG, &kUTTypeGIF }) {
        if (const auto* data = dataOf(item, *type)) {
            // Data damaged past its header gives no pixels: the next type may do better.
            if (auto image = UIImage::imageWithData(*data); image && !image->rgba().empty())
                return image;
        }
    }
    return nullptr;
}

Ref<NSURL> URLOf(const PasteboardItem& item)
{
    const NSString* string = stringOf(item, kUTTypeURL);
    return string ? NSURL::URLWithString(*string) : nullptr;
}

const NSString* textOf(const PasteboardItem& item)
{
    if (const NSString* text = stringOf(item, kUTTypeUTF8PlainText))
        return text;
    return stringOf(item, kUTTypeText);
}

} // namespace

Class* UIPasteboard::staticClass()
{
    static Class* cls = foundation::defineClass("UIPasteboard", NSObject::staticClass());
    return cls;
}

Ref<UIPasteboard> UIPasteboard::generalPasteboard()
{
    static Ref<UIPasteboard> s_general = objc::alloc<UIPasteboard>(staticClass());
    return s_general;
}

std::vector<PasteboardItem> UIPasteboard::items() const
{
    return *currentItems();
}

ErrorOr<std::vector<PasteboardItem>> UIPasteboard::readItems() const
{
    const std::filesystem::path& path = pasteboardPath();
    // O_NONBLOCK so that a FIFO in the file's place cannot stall the check.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return items();
        if (errno == EISDIR)
            return Error { "the pasteboard file " + path.string() + " is a folder, not a file" };
        return Error { "the pasteboard file " + path.string() + " cannot be read: " + std::strerror(errno) };
    }
    struct stat info { };
    int statted = ::fstat(fd, &info);
    int statError = errno;
    ::close(fd);
    if (statted != 0)
        return Error { "the pasteboard file " + path.string() + " cannot be read: " + std::strerror(statError) };
    if (S_ISDIR(info.st_mode))
        return Error { "the pasteboard file " + path.string() + " is a folder, not a file" };
    if (!S_ISREG(info.st_mode))
        return Error { "the pasteboard file " + path.string() + " is not a regular file" };
    return items();
}

void UIPasteboard::setItems(std::vector<PasteboardItem> items)
{
    (void)writeItems(std::move(items));
}

ErrorOr<void> UIPasteboard::writeItems(std::vector<PasteboardItem> items)
{
    const std::filesystem::path& path = pasteboardPath();
    if (auto made = device::makePrivateFolders(path.parent_path()); !made)
        return made.error();
    PasteboardLock lock(lockPath());
    if (!lock.locked())
        return Error { "cannot lock " + lockPath().string() };
    // The items go into the file's array and come back out of it: a large string is
    // never held twice. Every process of the device reads the items from the file, but
    // none after a restart of the machine: the write replaces the file without syncing it.
    PlistValue file = PlistValue::Array();
    file.array()->reserve(items.size());
    for (PasteboardItem& item : items)
        file.array()->emplace_back(std::move(item));
    auto written = foundation::writePlistFileAtomically(
        path, file, foundation::PlistFormat::Binary, foundation::WriteDurability::NotSynced);
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i] = std::move(*(*file.array())[i].dictionary());
    if (written)
        rememberWrittenItems(path, std::move(items));
    else
        forgetItems();
    return written;
}

Ref<UIImage> UIPasteboard::image() const
{
    auto all = currentItems();
    return all->empty() ? nullptr : imageOf(all->front());
}

std::vector<Ref<UIImage>> UIPasteboard::images() const
{
    std::vector<Ref<UIImage>> result;
    auto all = currentItems();
    for (const PasteboardItem& item : *all) {
        if (auto image = imageOf(item))
            result.push_back(std::move(image));
    }
    return result;
}

Ref<NSURL> UIPasteboard::URL() const
{
    auto all = currentItems();
    return all->empty() ? nullptr : URLOf(all->front());
}

std::vector<Ref<NSURL>> UIPasteboard::URLs() const
{
    std::vector<Ref<NSURL>> result;
    auto all = currentItems();
    for (const PasteboardItem& item : *all) {
        if (auto url = URLOf(item))
            result.push_back(std::move(url));
    }
    return result;
}

std::vector<NSString> UIPasteboard::strings() const
{
    std::vector<NSString> result;
    auto all = currentItems();
    for (const PasteboardItem& item : *all) {
        if (const NSString* text = textOf(item))
            result.push_back(*text);
    }
    return result;
}

std::vector<NSString> UIPasteboard::pasteboardTypes() const
{
    auto all = currentItems();
    std::vector<NSString> types;
    if (all->empty())
        return types;
    for (const auto& [type, value] : all->front())
        types.push_back(type);
    return types;
}

std::set<std::size_t> UIPasteboard::itemSetWithPasteboardTypes(const std::vector<NSString>& types) const
{
    auto all = currentItems();
    std::set<std::size_t> itemSet;
    if (all->empty())
        return itemSet;
    itemSet.insert(0);
    for (std::size_t index = 1; index < all->size(); ++index) {
        for (const NSString& type : types) {
            if ((*all)[index].contains(type)) {
                itemSet.insert(index);
                break;
            }
        }
    }
    return itemSet;
}

std::vector<SharedBytes> UIPasteboard::dataForPasteboardType(
    const NSString& type, const std::set<std::size_t>& itemSet) const
{
    auto all = currentItems();
    std::vector<SharedBytes> result;
    for (std::size_t index : itemSet) {
        if (index >= all->size())
            break;
        if (const auto* data = dataOf((*all)[index], type))
            result.push_back(*data);
    }
    return result;
}

} // namespace uikit
