#include "plugin/PasteboardKeeper.h"

#include "platform/foundation/NSFileManager.h"
#include "shared/Names.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

namespace vellora::plugin {

namespace {

using uikit::UIPasteboard;

// Where the phone keeps its pasteboards: the lock of the captures is on this folder.
const NSString kPasteboardFolder = u"/private/var/mobile/Library/Caches/com.apple.UIKit.pboard";

// A write that fails may succeed at once when asked again (an interrupted or a transient
// fault); a full disk does not, and the items then stay kept aside.
constexpr int kWriteAttempts = 3;

int lockedFolder()
{
    const std::string folder
        = foundation::NSFileManager::defaultManager().fileSystemRepresentationWithPath(kPasteboardFolder);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Whether `write` reached `pasteboard`: its change count moved past the one before.
template <class Write> bool landed(const UIPasteboard& pasteboard, Write write)
{
    long before = pasteboard.changeCount();
    write();
    return before >= 0 && pasteboard.changeCount() > before;
}

} // namespace

PasteboardKeeper::PasteboardKeeper()
    : m_general(UIPasteboard::generalPasteboard())
{
    m_folderLock = lockedFolder();
    if (m_folderLock < 0)
        return;
    sigset_t terminating;
    sigemptyset(&terminating);
    for (int signal : { SIGTERM, SIGINT, SIGHUP })
        sigaddset(&terminating, signal);
    m_signalsDeferred = ::pthread_sigmask(SIG_BLOCK, &terminating, &m_signalsBefore) == 0;
    if (keepItems()) {
        m_state = State::Kept;
        return;
    }
    endSpan();
}

PasteboardKeeper::~PasteboardKeeper()
{
    try {
        putBack();
    } catch (...) {
        // The items stay kept aside for the next capture.
        endSpan();
    }
}

bool PasteboardKeeper::keepItems()
{
    if (auto earlier = UIPasteboard::pasteboardWithName(kKeptPasteboardName, false)) {
        auto items = earlier->readItems();
        if (!items)
            return false;
        m_items = std::move(items).value();
        m_fromEarlierCapture = true;
    } else {
        auto items = m_general->readItems();
        if (!items)
            return false;
        m_items = std::move(items).value();
        auto keeping = UIPasteboard::pasteboardWithName(kKeptPasteboardName, true);
        if (!keeping || !landed(*keeping, [&] { keeping->setItems(m_items); })) {
            // A write may be in place with its count unmoved: nothing half kept stays.
            UIPasteboard::removePasteboardWithName(kKeptPasteboardName);
            return false;
        }
    }
    m_countBefore = m_general->changeCount();
    return m_countBefore >= 0;
}

bool PasteboardKeeper::copyLanded()
{
    if (m_state != State::Kept)
        return false;
    long count = m_general->changeCount();
    if (count < 0 || count == m_countBefore || !m_general->readItems())
        return false;
    m_countOfCopy = count;
    return true;
}

bool PasteboardKeeper::holdsTheKeptItems() const
{
    if (m_fromEarlierCapture || m_general->changeCount() != m_countBefore)
        return false;
    // A copy whose count did not move may still have put its items.
    auto items = m_general->readItems();
    return items && *items == m_items;
}

// Writes the items back until the change count moves past `since` (the count the copy
// left, when known).
bool PasteboardKeeper::writeBack(long since) const
{
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        m_general->setItems(m_items);
        long now = m_general->changeCount();
        if (since >= 0 && now > since)
            return true;
        since = now;
    }
    return false;
}

bool PasteboardKeeper::removeKeptItems()
{
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        UIPasteboard::removePasteboardWithName(kKeptPasteboardName);
        if (!UIPasteboard::pasteboardWithName(kKeptPasteboardName, false))
            return true;
    }
    return false;
}

bool PasteboardKeeper::putBack()
{
    if (m_state != State::Kept)
        return m_back;
    // After a copy that landed the pasteboard holds the copy: no need to look.
    if (m_countOfCopy >= 0)
        m_back = writeBack(m_countOfCopy);
    else
        m_back = holdsTheKeptItems() || writeBack(m_general->changeCount());
    // Kept aside past this point, the items would be put back over a later copy of the
    // person's.
    if (m_back)
        removeKeptItems();
    endSpan();
    return m_back;
}

void PasteboardKeeper::endSpan()
{
    m_state = m_state == State::Kept ? State::Ended : m_state;
    m_items = {};
    if (m_folderLock >= 0) {
        ::close(m_folderLock); // the lock goes with it
        m_folderLock = -1;
    }
    // A signal that came meanwhile is delivered here, with the items back.
    if (m_signalsDeferred) {
        ::pthread_sigmask(SIG_SETMASK, &m_signalsBefore, nullptr);
        m_signalsDeferred = false;
    }
}

} // namespace vellora::plugin
