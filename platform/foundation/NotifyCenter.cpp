#include "platform/foundation/NotifyCenter.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/OwnedFiles.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/UnixSocketAddress.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace foundation {

struct CFNotificationCenter { };

namespace {

CFNotificationCenter s_darwinCenter;

struct Observer {
    const void* observer;
    CFNotificationCallback callback;
    CFNotificationSuspensionBehavior behavior;
};

// One per observed name in this process: the bound socket and who listens.
struct Subscription {
    std::string name; // UTF-8, as it travels in the datagrams
    pid_t owner = 0; // a child made by fork() inherits the fd, not the subscription
    int fd = -1;
    fs::path socketPath;
    RunLoop::SourceId source = 0;
    std::vector<Observer> observers;
};

std::mutex s_lock;
std::map<NSString, std::unique_ptr<Subscription>>& subscriptions()
{
    static auto* table = new std::map<NSString, std::unique_ptr<Subscription>>;
    return *table;
}

// Names go into a folder name of fixed length: their 64-bit FNV-1a hash, in hex. The hash
// needs no strength (names of one hash share a folder, and deliver() counts only its own
// name), and a cryptographic one would bring a crypto library's start-up into every
// process that observes a name.
fs::path folderForName(const std::string& name)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : name)
        hash = (hash ^ c) * 0x100000001b3u;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return device::DeviceRoot::resolve(device::paths::runDirectory) / "notify" / hex;
}

void removeOwnSockets()
{
    std::lock_guard guard(s_lock);
    for (auto& [name, subscription] : subscriptions())
        if (subscription->owner == ::getpid())
            ::unlink(subscription->socketPath.c_str());
}

// Drains the socket and calls the observers: once for everything pending, or once per
// datagram for those that asked for immediate delivery.
void deliver(const NSString& name)
{
    std::vector<Observer> observers;
    std::size_t posts = 0;
    {
        std::lock_guard guard(s_lock);
        auto it = subscriptions().find(name);
        if (it == subscriptions().end())
            return;
        Subscription& subscription = *it->second;
        if (subscription.owner != ::getpid()) {
            // Inherited across fork(): the datagrams belong to the parent.
            RunLoop::main().removeFdSource(subscription.source);
            return;
        }
        char buffer[1024];
        for (;;) {
            ssize_t n = ::recv(subscription.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0)
                break;
            // A folder is shared by names of the same hash; count only our own name.
            if (std::string_view(buffer, std::min<std::size_t>(n, sizeof buffer)) == subscription.name)
                ++posts;
        }
        observers = subscription.observers;
    }
    if (!posts)
        return;
    for (const Observer& observer : observers) {
        std::size_t calls
            = observer.behavior == CFNotificationSuspensionBehaviorDeliverImmediately ? posts : 1;
        for (std::size_t i = 0; i < calls; ++i)
            observer.callback(&s_darwinCenter, const_cast<void*>(observer.observer), name, nullptr, nullptr);
    }
}

// Binds this process's socket for `name`; null when the device root cannot hold it.
std::unique_ptr<Subscription> subscribe(const NSString& name)
{
    auto subscription = std::make_unique<Subscription>();
    subscription->name = name.UTF8String();
    subscription->owner = ::getpid();
    fs::path folder = folderForName(subscription->name);
    (void)device::makePrivateFolders(folder);
    subscription->socketPath = folder / (std::to_string(subscription->owner) + ".sock");

    auto address = UnixSocketAddress::forPath(subscription->socketPath);
    if (!address)
        return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // A file of our pid can only be left by a process that is gone.
    ::unlink(subscription->socketPath.c_str());
    if (::bind(fd, address->address(), address->length()) != 0) {
        ::close(fd);
        return nullptr;
    }
    subscription->fd = fd;
    subscription->source = RunLoop::main().addFdSource(fd, [name] { deliver(name); });

    static bool s_cleanupRegistered = [] { return std::atexit(removeOwnSockets) == 0; }();
    (void)s_cleanupRegistered;
    return subscription;
}

} // namespace

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter()
{
    return &s_darwinCenter;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
    CFNotificationCallback callBack, const NSString& name, const void* object,
    CFNotificationSuspensionBehavior suspensionBehavior)
{
    if (center != &s_darwinCenter || !callBack || name.isEmpty())
        return;
    std::lock_guard guard(s_lock);
    auto& slot = subscriptions()[name];
    if (slot && slot->owner != ::getpid()) {
        ::close(slot->fd); // inherited from the parent: this process needs its own
        RunLoop::main().removeFdSource(slot->source);
        slot.reset();
    }
    if (!slot) {
        slot = subscribe(name);
        if (!slot) {
            subscriptions().erase(name);
            return;
        }
    }
    for (const Observer& existing : slot->observers)
        if (existing.observer == observer && existing.callback == callBack)
            return;
    slot->observers.push_back({ observer, callBack, suspensionBehavior });
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, const NSString& name,
    const void* object, const PlistValue* userInfo, bool deliverImmediately)
{
    if (center != &s_darwinCenter || name.isEmpty())
        return;
    std::string text = name.UTF8String();
    fs::path folder = folderForName(text);

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".sock")
            continue;
        auto address = UnixSocketAddress::forPath(it->path());
        if (!address)
            continue;
        if (::sendto(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, address->address(),
                address->length())
            >= 0)
            continue;
        // Nobody bound to it any more: its process is gone. A full queue (EAGAIN) already
        // holds a delivery, which the receiver coalesces with this one.
        if (errno == ECONNREFUSED || errno == ENOENT)
            ::unlink(it->path().c_str());
    }
    ::close(fd);
}

} // namespace foundation
