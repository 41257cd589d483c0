#include "platform/uikit/UIPasteboard.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/FileDescriptor.h"
#include "platform/device/OwnedFiles.h"
#include "platform/foundation/internal/PlistIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uikit {

namespace {

using device::Error;
using device::ErrorOr;
using foundation::Bytes;
using foundation::SharedBytes;
using ItemList = std::vector<PasteboardItem>;
using Event = UIPasteboard::Report::Event;

const NSString kGeneralName = u"general";

// The named pasteboards live beside the general one, each in "<name>.plist".
bool isPlainFileName(const NSString& name)
{
    std::string utf8 = name.UTF8String();
    return !utf8.empty() && utf8.size() <= 200 && utf8.front() != '.' && utf8.find('/') == std::string::npos
        && utf8.find('\0') == std::string::npos && name != kGeneralName;
}

std::filesystem::path folderOfPasteboards()
{
    return device::DeviceRoot::resolve(device::paths::pasteboard).parent_path();
}

std::filesystem::path fileOf(const NSString& name)
{
    if (name == kGeneralName)
        return device::DeviceRoot::resolve(device::paths::pasteboard);
    return folderOfPasteboards() / (name.UTF8String() + ".plist");
}

std::filesystem::path lockOf(std::filesystem::path file)
{
    return file.replace_extension(".lock");
}

std::string systemReason(const std::string& what, const std::filesystem::path& path, int error)
{
    return what + " " + path.string() + ": " + std::strerror(error);
}

std::string cannotRead(const std::filesystem::path& path, int error)
{
    return "the pasteboard file " + path.string() + " cannot be read: " + std::strerror(error);
}

// A full disk is named as the person knows it, with the place that is full.
std::string wordedWriteFailure(const std::string& message, const std::filesystem::path& file)
{
    if (message.find(std::strerror(ENOSPC)) != std::string::npos)
        return "no space left on the device (" + file.string() + ")";
    return message;
}

// What the file held when it was last read or written; a write always makes a new file
// (atomic rename), so the same inode, size and change time mean the same items.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed {};
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileIdentity identityOf(const struct stat& info)
{
    return FileIdentity { info.st_dev, info.st_ino, info.st_size, info.st_ctim };
}

// Closing a descriptor also releases a flock taken on it.
using device::FileDescriptor;

// A file checked as one: the reason it is no pasteboard file, or nothing.
std::optional<std::string> whyNoFile(const struct stat& info, const std::filesystem::path& path)
{
    if (S_ISDIR(info.st_mode))
        return "the pasteboard file " + path.string() + " is a folder, not a file";
    if (!S_ISREG(info.st_mode))
        return "the pasteboard file " + path.string() + " is not a regular file";
    return std::nullopt;
}

// Whether an open that answered ENOENT met a file that is not there: a fault of the system
// may answer ENOENT for a file that stands, and taking that for a missing file would read the
// person's items as none.
bool reallyMissing(const std::filesystem::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

struct ReadFile {
    std::shared_ptr<const Bytes> bytes;
    FileIdentity identity;
};

// The whole file and what it was; none for a missing file.
ErrorOr<std::optional<ReadFile>> readWholeFile(const std::filesystem::path& path)
{
    // O_NONBLOCK so that a FIFO in the file's place cannot stall the reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        int error = errno;
        if (error == ENOENT && reallyMissing(path))
            return std::optional<ReadFile>();
        errno = error;
        if (errno == EISDIR)
            return Error { "the pasteboard file " + path.string() + " is a folder, not a file" };
        return Error { cannotRead(path, errno) };
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return Error { cannotRead(path, errno) };
    if (auto why = whyNoFile(info, path))
        return Error { *why };
    auto bytes = std::make_shared<Bytes>(std::size_t(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes->size()) {
        ssize_t got = ::read(fd.get(), bytes->data() + filled, bytes->size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Error { cannotRead(path, errno) };
        if (got == 0)
            break; // the writers never change a file in place: one that shrank is damaged
        filled += std::size_t(got);
    }
    bytes->resize(filled);
    return std::optional<ReadFile>(ReadFile { std::move(bytes), identityOf(info) });
}

ItemList itemsOfBytes(const std::shared_ptr<const Bytes>& bytes)
{
    // Images and archives are most of the file: their values keep the bytes read.
    auto plist = foundation::plistFromBytes(*bytes, {}, nullptr, bytes);
    ItemList items;
    if (!plist || !plist->array())
        return items;
    for (const PlistValue& value : *plist->array()) {
        if (const PasteboardItem* item = value.dictionary())
            items.push_back(*item);
    }
    return items;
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

// The lock beside a pasteboard's file, held while the object lives; its first eight
// bytes are the pasteboard's change count.
class PasteboardLock {
public:
    explicit PasteboardLock(const std::filesystem::path& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (m_fd.get() < 0) {
            m_error = systemReason("cannot open the pasteboard's lock", path, errno);
            return;
        }
        while (::flock(m_fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = systemReason("cannot lock", path, errno);
                return;
            }
        }
        m_locked = true;
    }
    PasteboardLock(const PasteboardLock&) = delete;
    PasteboardLock& operator=(const PasteboardLock&) = delete;
    bool locked() const { return m_locked; }
    const std::string& error() const { return m_error; }
    int fd() const { return m_fd.get(); }

private:
    FileDescriptor m_fd;
    bool m_locked = false;
    std::string m_error;
};

ErrorOr<long> readCount(int fd, const std::filesystem::path& path)
{
    std::uint64_t count = 0;
    ssize_t got = ::pread(fd, &count, sizeof count, 0);
    if (got == 0)
        return 0L; // never written
    if (got != ssize_t(sizeof count))
        return Error { got < 0 ? systemReason("cannot read the change count in", path, errno)
                               : "the change count in " + path.string() + " is damaged" };
    return long(count & 0x7FFFFFFFFFFFFFFF);
}

// Under the lock: one more change.
ErrorOr<void> moveCount(const PasteboardLock& lock, const std::filesystem::path& path)
{
    auto count = readCount(lock.fd(), path);
    if (!count)
        return count.error();
    std::uint64_t next = std::uint64_t(*count) + 1;
    if (::pwrite(lock.fd(), &next, sizeof next, 0) != ssize_t(sizeof next))
        return Error { systemReason("cannot move the change count in", path, errno) };
    return {};
}

std::function<void(const UIPasteboard::Report&)> s_reportObserver;
thread_local int s_copyDepth = 0;

std::mutex s_namedMutex;
std::map<NSString, Ref<UIPasteboard>> s_named;

} // namespace

// The file and lock are resolved again only when the device root changes (every accessor
// of a capture asks for the file).
struct UIPasteboard::Cache {
    std::mutex mutex;
    std::uint64_t rootChanges = ~std::uint64_t(0);
    std::filesystem::path file;
    std::filesystem::path lock;
    std::optional<FileIdentity> identity;
    std::shared_ptr<const ItemList> items;

    // Under `mutex`.
    void followRoot(const NSString& name)
    {
        if (std::uint64_t changes = device::DeviceRoot::changes(); changes != rootChanges) {
            file = fileOf(name);
            lock = lockOf(file);
            identity.reset();
            items.reset();
            rootChanges = changes;
        }
    }
    void forget()
    {
        identity.reset();
        items.reset();
    }
};

namespace {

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
    static Ref<UIPasteboard> s_general = [] {
        auto pasteboard = objc::alloc<UIPasteboard>(staticClass());
        pasteboard->m_name = kGeneralName;
        pasteboard->m_cache = std::make_shared<Cache>();
        return pasteboard;
    }();
    return s_general;
}

Ref<UIPasteboard> UIPasteboard::pasteboardWithName(const NSString& name, bool create)
{
    if (!isPlainFileName(name))
        return nullptr;
    if (!create) {
        struct stat info { };
        if (::lstat(fileOf(name).c_str(), &info) != 0 && errno == ENOENT)
            return nullptr;
    }
    std::lock_guard lock(s_namedMutex);
    Ref<UIPasteboard>& pasteboard = s_named[name];
    if (!pasteboard) {
        pasteboard = objc::alloc<UIPasteboard>(staticClass());
        pasteboard->m_name = name;
        pasteboard->m_cache = std::make_shared<Cache>();
    }
    return pasteboard;
}

void UIPasteboard::removePasteboardWithName(const NSString& name)
{
    Ref<UIPasteboard> pasteboard = pasteboardWithName(name, true);
    if (!pasteboard)
        return;
    const std::filesystem::path file = pasteboard->filePath();
    PasteboardLock lock(lockOf(file));
    int removed = ::unlink(file.c_str());
    int error = errno;
    {
        std::lock_guard cacheLock(pasteboard->m_cache->mutex);
        pasteboard->m_cache->forget();
    }
    if (removed != 0 && error != ENOENT)
        pasteboard->tell(Event::RemoveFailed, systemReason("cannot remove the pasteboard file", file, error));
}

std::filesystem::path UIPasteboard::filePath() const
{
    std::lock_guard lock(m_cache->mutex);
    m_cache->followRoot(m_name);
    return m_cache->file;
}

void UIPasteboard::setReportObserver(std::function<void(const Report&)> observer)
{
    s_reportObserver = std::move(observer);
}

UIPasteboard::CopyScope::CopyScope()
{
    ++s_copyDepth;
}

UIPasteboard::CopyScope::~CopyScope()
{
    if (--s_copyDepth == 0 && s_reportObserver)
        s_reportObserver(Report { Event::CopyEnded, {}, {}, false, {} });
}

void UIPasteboard::tell(Report::Event event, std::string reason) const
{
    if (s_reportObserver)
        s_reportObserver(Report { event, m_name, filePath(), s_copyDepth > 0, std::move(reason) });
}

long UIPasteboard::changeCount() const
{
    const std::filesystem::path lock = lockOf(filePath());
    FileDescriptor fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        int error = errno;
        if (error == ENOENT && reallyMissing(lock))
            return 0;
        errno = error;
        tell(Event::ReadFailed, systemReason("cannot open the pasteboard's lock", lock, errno));
        return -1;
    }
    // Shared: a writer moves the count only once its items are in place.
    while (::flock(fd.get(), LOCK_SH) != 0) {
        if (errno != EINTR) {
            tell(Event::ReadFailed, systemReason("cannot lock", lock, errno));
            return -1;
        }
    }
    auto count = readCount(fd.get(), lock);
    if (!count) {
        tell(Event::ReadFailed, count.error().message);
        return -1;
    }
    return *count;
}

std::shared_ptr<const ItemList> UIPasteboard::currentItems(std::string& reason) const
{
    std::unique_lock lock(m_cache->mutex);
    m_cache->followRoot(m_name);
    const std::filesystem::path path = m_cache->file;
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        int error = errno;
        m_cache->forget();
        if (error == ENOENT)
            return std::make_shared<const ItemList>();
        lock.unlock();
        reason = cannotRead(path, error);
        tell(Event::ReadFailed, reason);
        return nullptr;
    }
    if (m_cache->identity == identityOf(info) && m_cache->items)
        return m_cache->items;

    auto read = readWholeFile(path);
    if (!read || !*read) {
        m_cache->forget();
        if (read)
            return std::make_shared<const ItemList>(); // removed since
        lock.unlock();
        reason = read.error().message;
        tell(Event::ReadFailed, reason);
        return nullptr;
    }
    m_cache->items = std::make_shared<const ItemList>(itemsOfBytes((*read)->bytes));
    m_cache->identity = (*read)->identity;
    return m_cache->items;
}

std::shared_ptr<const ItemList> UIPasteboard::itemsOrNone() const
{
    std::string reason;
    auto current = currentItems(reason);
    return current ? current : std::make_shared<const ItemList>();
}

std::vector<PasteboardItem> UIPasteboard::items() const
{
    return *itemsOrNone();
}

std::optional<std::vector<PasteboardItem>> UIPasteboard::readItems(Ref<foundation::NSError>* error) const
{
    std::string reason;
    auto current = currentItems(reason);
    if (!current) {
        if (error)
            *error = foundation::NSError::errorWithDescription(NSString::fromUTF8(reason));
        return std::nullopt;
    }
    return *current;
}

void UIPasteboard::setItems(std::vector<PasteboardItem> items)
{
    (void)writeItems(std::move(items));
}

bool UIPasteboard::writeItems(std::vector<PasteboardItem> items, Ref<foundation::NSError>* error)
{
    const std::filesystem::path path = filePath();
    auto failed = [&](std::string reason) {
        {
            std::lock_guard lock(m_cache->mutex);
            m_cache->forget();
        }
        reason = wordedWriteFailure(reason, path);
        tell(Event::WriteFailed, reason);
        if (error)
            *error = foundation::NSError::errorWithDescription(NSString::fromUTF8(reason));
        return false;
    };
    if (auto made = device::makePrivateFolders(path.parent_path()); !made)
        return failed(made.error().message);
    PasteboardLock lock(lockOf(path));
    if (!lock.locked())
        return failed(lock.error());
    // The items go into the file's array and come back out of it: a large string is
    // never held twice. Every process of the device reads the items from the file, but
    // none after a restart of the machine: the write replaces the file without syncing it.
    PlistValue file = PlistValue::Array();
    file.array()->reserve(items.size());
    for (PasteboardItem& item : items)
        file.array()->emplace_back(std::move(item));
    auto written = foundation::writePlistFileAtomically(
        path, file, foundation::PlistFormat::Binary, foundation::WriteDurability::NotSynced);
    if (!written)
        return failed(written.error().message);
    // Readers that see the count moved find these items in place.
    if (auto moved = moveCount(lock, lockOf(path)); !moved)
        return failed("the items are in " + path.string() + ", but " + moved.error().message);
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i] = std::move(*(*file.array())[i].dictionary());
    // Under the lock, so the file is still the one written: its items stand for the file
    // without reading it back.
    struct stat info { };
    std::lock_guard cacheLock(m_cache->mutex);
    m_cache->forget();
    if (readsBackAsWritten(items) && ::stat(path.c_str(), &info) == 0) {
        m_cache->identity = identityOf(info);
        m_cache->items = std::make_shared<const ItemList>(std::move(items));
    }
    return true;
}

Ref<UIImage> UIPasteboard::image() const
{
    auto all = itemsOrNone();
    return all->empty() ? nullptr : imageOf(all->front());
}

std::vector<Ref<UIImage>> UIPasteboard::images() const
{
    std::vector<Ref<UIImage>> result;
    auto all = itemsOrNone();
    for (const PasteboardItem& item : *all) {
        if (auto image = imageOf(item))
            result.push_back(std::move(image));
    }
    return result;
}

Ref<NSURL> UIPasteboard::URL() const
{
    auto all = itemsOrNone();
    return all->empty() ? nullptr : URLOf(all->front());
}

std::vector<Ref<NSURL>> UIPasteboard::URLs() const
{
    std::vector<Ref<NSURL>> result;
    auto all = itemsOrNone();
    for (const PasteboardItem& item : *all) {
        if (auto url = URLOf(item))
            result.push_back(std::move(url));
    }
    return result;
}

std::vector<NSString> UIPasteboard::strings() const
{
    std::vector<NSString> result;
    auto all = itemsOrNone();
    for (const PasteboardItem& item : *all) {
        if (const NSString* text = textOf(item))
            result.push_back(*text);
    }
    return result;
}

std::vector<NSString> UIPasteboard::pasteboardTypes() const
{
    auto all = itemsOrNone();
    std::vector<NSString> types;
    if (all->empty())
        return types;
    for (const auto& [type, value] : all->front())
        types.push_back(type);
    return types;
}

std::set<std::size_t> UIPasteboard::itemSetWithPasteboardTypes(const std::vector<NSString>& types) const
{
    auto all = itemsOrNone();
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
    auto all = itemsOrNone();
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
