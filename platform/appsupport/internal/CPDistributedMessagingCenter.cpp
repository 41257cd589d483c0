#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"

#include "platform/appsupport/internal/MessageBuffer.h"
#include "platform/appsupport/internal/MessagePayload.h"
#include "platform/appsupport/internal/MessageSpool.h"
#include "platform/device/DeviceRoot.h"
#include "platform/device/OwnedFiles.h"
#include "platform/foundation/internal/SocketListener.h"
#include "platform/foundation/internal/UnixSocketAddress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace appsupport {

namespace {

constexpr char kMagic[4] = { 'V', 'M', 'C', '1' };
// Bytes one connection may take per turn of the loop before the others get theirs.
constexpr std::size_t kReadBudgetPerTurn = std::size_t(4) << 20;
// A message's first share of the held bytes; each further one doubles what it has.
constexpr std::uint64_t kFirstGrantBytes = 64 << 10;
// What a spooled message reads from its socket at a time, on the way to its file.
constexpr std::size_t kSpoolChunkBytes = 256 << 10;

void putLittleEndian(std::uint8_t* out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = std::uint8_t(value >> (8 * i));
}

std::uint64_t getLittleEndian(const std::uint8_t* in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= std::uint64_t(in[i]) << (8 * i);
    return value;
}

// A center name as a file name: "/" and NUL (and "%", so the mapping stays one-to-one)
// are escaped.
std::string fileNameForCenter(const NSString& name)
{
    std::string result;
    for (char c : name.UTF8String()) {
        if (c == '/' || c == '\0' || c == '%') {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", unsigned(static_cast<unsigned char>(c)));
            result += escape;
        } else {
            result += c;
        }
    }
    return result;
}

struct CenterTable {
    std::mutex lock;
    std::map<NSString, Ref<CPDistributedMessagingCenter>> centers;
};

CenterTable& centerTable()
{
    static auto* table = new CenterTable; // the centers live for the process
    return *table;
}

CPDistributedMessagingCenter::DeliveryObserver& deliveryObserver()
{
    static auto* observer = new CPDistributedMessagingCenter::DeliveryObserver; // as the centers
    return *observer;
}

using Clock = std::chrono::steady_clock;

int patienceMs()
{
    return int(CPDistributedMessagingCenter::kSendPatienceSeconds * 1000);
}

// Connects without blocking; fails at once when nobody serves the socket. A full backlog
// means a server that is there but does not accept now (stopped, or out of descriptors):
// it is given the sender's patience.
device::ErrorOr<int> connectToServer(const foundation::UnixSocketAddress& address, int patience)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return device::Error { std::string("cannot make a socket: ") + std::strerror(errno) };
    auto deadline = Clock::now() + std::chrono::milliseconds(patience);
    while (::connect(fd, address.address(), address.length()) != 0) {
        if (errno == EINTR)
            continue;
        int error = errno;
        if (error != EAGAIN || Clock::now() >= deadline) {
            ::close(fd);
            if (error == EAGAIN)
                return device::Error { "the server accepted no connection for "
                    + std::to_string(patience / 1000) + " s" };
            return device::Error { "no server listens on the center (" + std::string(std::strerror(error))
                + ")" };
        }
        pollfd wait { fd, POLLOUT, 0 };
        ::poll(&wait, 1, 1);
    }
    return fd;
}

std::string closedEarly(int error)
{
    return "the server closed the connection before the message was whole ("
        + std::string(std::strerror(error)) + ")";
}

// Sends every byte of `parts`, waiting while the server takes them; gives up when it
// takes nothing for the sender's patience.
device::ErrorOr<void> sendAll(int fd, std::vector<iovec> parts)
{
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message {};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return device::Error { closedEarly(errno) };
            pollfd wait { fd, POLLOUT, 0 };
            if (::poll(&wait, 1, patienceMs()) != 1)
                return device::Error { "the server took nothing for " + std::to_string(patienceMs() / 1000)
                    + " s" };
            continue;
        }
        auto left = std::size_t(sent);
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return {};
}

std::string refusal(CPDistributedMessagingCenter::Answer answer)
{
    using Answer = CPDistributedMessagingCenter::Answer;
    switch (answer) {
    case Answer::taken:
        return {};
    case Answer::notHeld:
        return "the server could not hold it (no room in memory or on its disk; see its log)";
    case Answer::unreadable:
        return "the server could not read it as a dictionary";
    case Answer::noReceiver:
        return "nothing in the server receives that message name";
    }
    return "the server refused it (answer " + std::to_string(int(answer)) + ")";
}

// The server's answer to the whole message: none within the patience, or the connection
// closed without one, is a failure too.
device::ErrorOr<void> awaitAnswer(int fd, int patience)
{
    for (;;) {
        pollfd wait { fd, POLLIN, 0 };
        int ready = ::poll(&wait, 1, patience);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1)
            return device::Error { "the server took the message but did not answer for "
                + std::to_string(patience / 1000) + " s" };
        std::uint8_t byte = 0;
        ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return device::Error { "the server closed the connection before it took the message" };
        auto answer = CPDistributedMessagingCenter::Answer(byte);
        if (answer != CPDistributedMessagingCenter::Answer::taken)
            return device::Error { refusal(answer) };
        return {};
    }
}

// A server that cannot hold a message answers why before it closes the connection.
std::optional<std::string> refusalBeforeClosing(int fd)
{
    std::uint8_t byte = 0;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) != 1 || byte == 0)
        return std::nullopt;
    return refusal(CPDistributedMessagingCenter::Answer(byte));
}

// The thread that serves a center of this process, if any: a send from it to its own
// server would wait for an answer that only it could give.
std::atomic<std::thread::id>& servingThread()
{
    static std::atomic<std::thread::id> s_thread;
    return s_thread;
}

bool sendsToItsOwnServer(int fd)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == ::getpid()
        && servingThread().load() == std::this_thread::get_id();
}

struct SendObserver {
    std::mutex lock;
    std::function<void(const CPDistributedMessagingCenter::SendReport&)> observer;
};

SendObserver& sendObserver()
{
    static auto* observer = new SendObserver; // as the centers
    return *observer;
}

void reportSend(const CPDistributedMessagingCenter::SendReport& report)
{
    auto& observed = sendObserver();
    std::function<void(const CPDistributedMessagingCenter::SendReport&)> observer;
    {
        std::lock_guard guard(observed.lock);
        observer = observed.observer;
    }
    if (observer)
        observer(report);
}

// The peer's credentials, when the kernel tells them.
std::optional<ucred> peerCredentials(int fd)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return std::nullopt;
    return peer;
}

// ---- The runtime's methods ----

id centerNamedIMP(const id&, SEL, NSString name)
{
    return CPDistributedMessagingCenter::centerNamed(name);
}

bool sendMessageNameIMP(const id& self, SEL, NSString name, PlistValue userInfo)
{
    return static_cast<CPDistributedMessagingCenter&>(*self).sendMessageName(name, std::move(userInfo));
}

void runServerOnCurrentThreadIMP(const id& self, SEL)
{
    (void)static_cast<CPDistributedMessagingCenter&>(*self).runServerOnCurrentThread();
}

void registerForMessageNameIMP(const id& self, SEL, NSString name, id target, SEL selector)
{
    static_cast<CPDistributedMessagingCenter&>(*self).registerForMessageName(name, target, selector);
}

} // namespace

struct CPDistributedMessagingCenter::Connection {
    foundation::RunLoop::SourceId source = 0; // 0 while the connection is not read
    foundation::RunLoop::TimerId watchTimer = 0;
    // On the loop's clock: its last bytes, or when reading resumed.
    double lastHeard = 0;
    // When the message's first byte came, moved on by the time the server did not read it;
    // and since when it does not, while it does not.
    double messageStart = 0;
    double unreadSince = 0;
    bool waitingForRoom = false;
    bool waitingForSlot = false; // accepted, not served: unread, its message (if any) kept
    bool complete = false; // its message waits to be handed over
    MessageSender sender;

    std::uint8_t header[kHeaderBytes];
    std::size_t headerFilled = 0;
    std::uint32_t nameBytes = 0;
    std::uint64_t bodyBytes = 0; // name and payload
    std::uint64_t bodyFilled = 0;
    std::uint64_t granted = 0; // bytes of the body it may fill, counted in m_heldBytes
    std::uint64_t begun = 0; // when its message began, in the order of the center's messages
    std::unique_ptr<MessageBuffer> body; // in memory, or
    std::unique_ptr<MessageSpool> spooled; // in a file

    bool holdsMessage() const { return headerFilled == kHeaderBytes; }
    bool inMessage() const { return headerFilled > 0 && !complete; }
    std::uint64_t memoryBytes() const { return body ? body->capacity() : 0; }
    // By when the message must be whole at the least rate, for the bytes come so far.
    double deadline() const
    {
        return messageStart + kMessageFloorSeconds + double(headerFilled + bodyFilled) / kMinBytesPerSecond;
    }
};

Class* CPDistributedMessagingCenter::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("CPDistributedMessagingCenter", NSObject::staticClass());
        objc::class_addMethod<id, NSString>(
            c->metaClass(), objc::sel_registerName("centerNamed:"), &centerNamedIMP, "@@:@");
        objc::class_addMethod<bool, NSString, PlistValue>(
            c, objc::sel_registerName("sendMessageName:userInfo:"), &sendMessageNameIMP, "c@:@@");
        objc::class_addMethod<void>(
            c, objc::sel_registerName("runServerOnCurrentThread"), &runServerOnCurrentThreadIMP, "v@:");
        objc::class_addMethod<void, NSString, id, SEL>(c,
            objc::sel_registerName("registerForMessageName:target:selector:"), &registerForMessageNameIMP,
            "v@:@@:");
        return c;
    }();
    return cls;
}

// The class is there for objc_getClass as soon as the platform is loaded, as the
// framework's classes are on the phone.
[[maybe_unused]] static Class* const s_registered = CPDistributedMessagingCenter::staticClass();

Ref<CPDistributedMessagingCenter> CPDistributedMessagingCenter::centerNamed(const NSString& name)
{
    auto& table = centerTable();
    std::lock_guard guard(table.lock);
    auto& slot = table.centers[name];
    if (!slot)
        slot = objc::alloc<CPDistributedMessagingCenter>(staticClass(), name);
    return slot;
}

std::filesystem::path CPDistributedMessagingCenter::socketPath(const NSString& name)
{
    return device::DeviceRoot::resolve(device::paths::runDirectory) / (fileNameForCenter(name) + ".sock");
}

std::uint64_t CPDistributedMessagingCenter::processStartTime(pid_t pid)
{
    // Field 22 of /proc/PID/stat; the command name (field 2) may hold spaces and
    // parentheses, so the fields are counted from its last ')'.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    const char* field = std::strrchr(text, ')');
    if (!field)
        return 0;
    for (int number = 2; number < 22 && field; ++number)
        field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

void CPDistributedMessagingCenter::setDeliveryObserver(DeliveryObserver observer)
{
    deliveryObserver() = std::move(observer);
}

foundation::Bytes CPDistributedMessagingCenter::encodeHeader(
    const std::string& name, std::uint64_t payloadBytes)
{
    foundation::Bytes header(kHeaderBytes);
    std::memcpy(header.data(), kMagic, sizeof kMagic);
    putLittleEndian(header.data() + 4, name.size(), 4);
    putLittleEndian(header.data() + 8, payloadBytes, 8);
    return header;
}

CPDistributedMessagingCenter::CPDistributedMessagingCenter(NSString name)
    : m_name(std::move(name))
{
}

CPDistributedMessagingCenter::~CPDistributedMessagingCenter()
{
    foundation::RunLoop::main().cancelTimer(m_deliveryTimer);
    m_listener.reset();
    m_waiting.clear(); // none is served any more
    while (!m_connections.empty())
        closeConnection(m_connections.begin()->first);
}

// ---- Client ----

bool CPDistributedMessagingCenter::sendMessageName(const NSString& name, const PlistValue& userInfo)
{
    return sendMessage(name, [&] { return std::make_unique<MessagePayload>(userInfo); });
}

bool CPDistributedMessagingCenter::sendMessageName(const NSString& name, PlistValue&& userInfo)
{
    return sendMessage(name, [&] { return std::make_unique<MessagePayload>(std::move(userInfo)); });
}

void CPDistributedMessagingCenter::setSendObserver(std::function<void(const SendReport&)> observer)
{
    auto& observed = sendObserver();
    std::lock_guard guard(observed.lock);
    observed.observer = std::move(observer);
}

bool CPDistributedMessagingCenter::sendMessage(
    const NSString& name, const std::function<std::unique_ptr<MessagePayload>()>& writePayload)
{
    auto sent = transmit(name.UTF8String(), writePayload);
    reportSend({ m_name, name, sent.ok(), sent ? std::string() : sent.error().message });
    return sent.ok();
}

device::ErrorOr<void> CPDistributedMessagingCenter::transmit(
    const std::string& name, const std::function<std::unique_ptr<MessagePayload>()>& writePayload)
{
    if (name.empty() || name.size() > kMaxNameBytes)
        return device::Error { "a message name must have 1 to 4096 bytes" };
    auto address = foundation::UnixSocketAddress::forPath(socketPath(m_name));
    if (!address)
        return address.error();
    auto connected = connectToServer(*address, patienceMs());
    if (!connected)
        return connected.error();
    int fd = *connected;

    // The payload's blobs go out from where they are, without a copy.
    const std::unique_ptr<MessagePayload> payload = writePayload();
    device::ErrorOr<void> sent = device::Error { "the message is larger than 128 MiB" };
    if (name.size() + payload->size() <= kMaxMessageBytes) {
        foundation::Bytes header = encodeHeader(name, payload->size());
        std::vector<iovec> parts
            = { { header.data(), header.size() }, { const_cast<char*>(name.data()), name.size() } };
        for (auto piece : payload->pieces())
            parts.push_back({ const_cast<std::uint8_t*>(piece.data()), piece.size() });
        sent = sendAll(fd, std::move(parts));
        if (sent && !sendsToItsOwnServer(fd)) {
            sent = awaitAnswer(fd, patienceMs());
        } else if (!sent) {
            if (auto why = refusalBeforeClosing(fd))
                sent = device::Error { *why };
        }
    }
    ::close(fd);
    return sent;
}

// ---- Server ----

device::ErrorOr<void> CPDistributedMessagingCenter::runServerOnCurrentThread()
{
    if (m_listener)
        return {};
    auto path = socketPath(m_name);
    std::error_code error;
    (void)device::makePrivateFolders(path.parent_path());
    auto address = foundation::UnixSocketAddress::forPath(path);
    if (!address)
        return address.error();

    // A socket file nobody answers on was left by a server that is gone.
    if (std::filesystem::exists(path, error)) {
        auto probe = connectToServer(*address, 0);
        if (probe) {
            ::close(*probe);
            return device::Error { "another process serves " + m_name.UTF8String() };
        }
        ::unlink(path.c_str());
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return device::Error { std::string("socket: ") + std::strerror(errno) };
    if (::bind(fd, address->address(), address->length()) != 0 || ::chmod(path.c_str(), 0600) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        return device::Error { "cannot serve " + path.string() + ": " + reason };
    }
    servingThread() = std::this_thread::get_id();
    m_listener = std::make_unique<foundation::SocketListener>(
        fd, [this](int connection) { admit(connection); }, [this] { return shedIdleConnection(); });
    return {};
}

std::size_t CPDistributedMessagingCenter::descriptorShortages() const
{
    return m_listener ? m_listener->shortages() : 0;
}

void CPDistributedMessagingCenter::registerForMessageName(
    const NSString& name, const id& target, SEL selector)
{
    m_registrations[name] = Registration { target, selector };
}

// Every connection of the same user is taken in, to wait for a slot; the slots are then
// shared out among the peers.
void CPDistributedMessagingCenter::admit(int fd)
{
    auto peer = peerCredentials(fd);
    if (!peer || peer->uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    auto& connection = *(m_connections[fd] = std::make_unique<Connection>());
    connection.sender = { peer->pid, processStartTime(peer->pid) };
    connection.waitingForSlot = true;
    m_waiting.push_back(fd);
    if (m_waiting.size() > kMaxWaitingConnections)
        closeNewestWaitingOfTheLargestWaiter();
    balanceSlots();
}

std::size_t CPDistributedMessagingCenter::slotsOf(const MessageSender& sender) const
{
    std::size_t slots = 0;
    for (const auto& [fd, connection] : m_connections)
        slots += !connection->waitingForSlot && connection->sender == sender;
    return slots;
}

std::size_t CPDistributedMessagingCenter::peersPresent() const
{
    std::set<MessageSender> peers;
    for (const auto& [fd, connection] : m_connections)
        peers.insert(connection->sender);
    return peers.size();
}

// Serves waiting connections while slots are free, the peer holding the fewest first;
// with none free, a peer above its share and more than one slot above the waiting peer
// gives one up. Each exchange narrows the gap between two peers, so this ends.
void CPDistributedMessagingCenter::balanceSlots()
{
    while (!m_waiting.empty()) {
        int next = -1;
        std::size_t fewest = SIZE_MAX;
        for (int fd : m_waiting) {
            std::size_t slots = slotsOf(m_connections.at(fd)->sender);
            if (slots < fewest) {
                fewest = slots;
                next = fd;
            }
        }
        std::size_t served = m_connections.size() - m_waiting.size();
        if (served >= kMaxConnections) {
            // The served peer holding the most slots; of its connections, the one that
            // gives up least: between messages and quiet longest, else the latest begun.
            std::map<MessageSender, std::size_t> slots;
            for (const auto& [fd, connection] : m_connections)
                if (!connection->waitingForSlot)
                    ++slots[connection->sender];
            auto largest = std::max_element(
                slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
            const std::size_t share = std::max<std::size_t>(1, kMaxConnections / peersPresent());
            if (largest->second <= share || largest->second <= fewest + 1)
                return;
            int givesUp = -1;
            const Connection* chosen = nullptr;
            auto yieldsBefore = [](const Connection& a, const Connection& b) {
                if (a.holdsMessage() != b.holdsMessage())
                    return !a.holdsMessage();
                return a.holdsMessage() ? a.begun > b.begun : a.lastHeard < b.lastHeard;
            };
            for (const auto& [fd, connection] : m_connections) {
                if (connection->waitingForSlot || connection->sender != largest->first)
                    continue;
                if (!chosen || yieldsBefore(*connection, *chosen)) {
                    chosen = connection.get();
                    givesUp = fd;
                }
            }
            makeWait(givesUp, *m_connections.at(givesUp));
        }
        serve(next, *m_connections.at(next));
    }
}

void CPDistributedMessagingCenter::serve(int fd, Connection& connection)
{
    std::erase(m_waiting, fd);
    connection.waitingForSlot = false;
    if (connection.complete) {
        m_complete.push_back(fd);
        scheduleDelivery();
    } else {
        setReading(fd, connection, true);
    }
    armWatch(fd, connection, kIdleSeconds);
}

// The connection gives its slot up and waits, unread, with whatever message it holds.
void CPDistributedMessagingCenter::makeWait(int fd, Connection& connection)
{
    setReading(fd, connection, false);
    connection.waitingForRoom = false;
    foundation::RunLoop::main().cancelTimer(connection.watchTimer);
    connection.watchTimer = 0;
    std::erase(m_complete, fd);
    connection.waitingForSlot = true;
    m_waiting.push_back(fd);
}

// Too many wait: the peer with the most waiting connections loses its newest one.
void CPDistributedMessagingCenter::closeNewestWaitingOfTheLargestWaiter()
{
    std::map<MessageSender, std::size_t> waiting;
    for (int fd : m_waiting)
        ++waiting[m_connections.at(fd)->sender];
    auto largest = std::max_element(
        waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (auto it = m_waiting.rbegin(); it != m_waiting.rend(); ++it) {
        if (m_connections.at(*it)->sender == largest->first) {
            closeConnection(*it);
            return;
        }
    }
}

// Out of descriptors: the served connection quiet longest between two messages, with
// nothing waiting to be read, is closed to make room. None in a message is.
bool CPDistributedMessagingCenter::shedIdleConnection()
{
    int oldest = -1;
    double heard = 0;
    for (const auto& [fd, connection] : m_connections) {
        if (connection->waitingForSlot || connection->headerFilled > 0)
            continue;
        pollfd pending { fd, POLLIN, 0 };
        if (::poll(&pending, 1, 0) != 0)
            continue;
        if (oldest < 0 || connection->lastHeard < heard) {
            oldest = fd;
            heard = connection->lastHeard;
        }
    }
    if (oldest < 0)
        return false;
    closeConnection(oldest);
    return true;
}

void CPDistributedMessagingCenter::closeConnection(int fd)
{
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    Connection& connection = *it->second;
    setReading(fd, connection, false);
    foundation::RunLoop::main().cancelTimer(connection.watchTimer);
    releaseBody(connection); // an unfinished message's memory is freed, not kept
    std::erase(m_complete, fd);
    std::erase(m_waiting, fd);
    MessageSender sender = connection.sender;
    m_connections.erase(it);
    ::close(fd);
    if (std::none_of(m_connections.begin(), m_connections.end(),
            [&](const auto& other) { return other.second->sender == sender; }))
        m_lastDelivery.erase(sender);
    balanceSlots();
    resumeWaiting();
}

// Reads what the connection has, up to a budget per turn, and stops at the end of a
// message: the next one is read once this one has been handed over.
void CPDistributedMessagingCenter::readConnection(int fd)
{
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    Connection& connection = *it->second;
    std::size_t budget = kReadBudgetPerTurn;
    while (budget > 0) {
        bool inHeader = !connection.holdsMessage();
        if (!inHeader && connection.bodyFilled == connection.granted && !makeRoom(fd, connection))
            return;
        std::uint8_t* into = connection.header + connection.headerFilled;
        std::size_t wanted = kHeaderBytes - connection.headerFilled;
        if (!inHeader) {
            wanted = std::size_t(std::min<std::uint64_t>(connection.granted - connection.bodyFilled, budget));
            if (connection.spooled) {
                wanted = std::min(wanted, kSpoolChunkBytes);
                into = m_spoolScratch.get();
            } else {
                into = connection.body->data() + connection.bodyFilled;
            }
        }
        ssize_t got = ::recv(fd, into, wanted, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            closeConnection(fd); // the sender is done; a message cut short is dropped
            return;
        }
        connection.lastHeard = foundation::RunLoop::main().now();

        if (inHeader) {
            if (connection.headerFilled == 0)
                connection.messageStart = connection.lastHeard;
            connection.headerFilled += std::size_t(got);
            if (connection.headerFilled < kHeaderBytes)
                continue;
            // Everything is checked before a byte is set aside for the message.
            auto nameBytes = getLittleEndian(connection.header + 4, 4);
            auto payloadBytes = getLittleEndian(connection.header + 8, 8);
            if (std::memcmp(connection.header, kMagic, sizeof kMagic) != 0 || nameBytes == 0
                || nameBytes > kMaxNameBytes || payloadBytes > kMaxMessageBytes - nameBytes) {
                closeConnection(fd);
                return;
            }
            connection.nameBytes = std::uint32_t(nameBytes);
            connection.bodyBytes = nameBytes + payloadBytes;
            connection.bodyFilled = 0;
            connection.begun = ++m_messagesBegun;
            continue;
        }

        if (connection.spooled) {
            if (auto appended = connection.spooled->append(into, std::size_t(got)); !appended) {
                dropUnheld(fd, connection, appended.error().message);
                return;
            }
        }
        connection.bodyFilled += std::size_t(got);
        budget -= std::size_t(got);
        if (connection.bodyFilled == connection.bodyBytes) {
            messageComplete(fd, connection);
            return;
        }
    }
}

// Grants the connection more of its body, doubling what it has (from 64 KiB) up to what
// its header announced, within its share of the held bytes; in memory while that has
// room, else in a spool. False when the connection must wait for room (it is then not
// read) or was closed for want of memory and disk.
bool CPDistributedMessagingCenter::makeRoom(int fd, Connection& connection)
{
    const Connection* earliest = &connection;
    for (const auto& [otherFd, other] : m_connections)
        if (other->holdsMessage() && other->begun < earliest->begun)
            earliest = other.get();
    std::uint64_t limit = kMaxHeldBytes, counted = m_heldBytes;
    if (earliest != &connection) {
        limit = kMaxHeldBytes - kMaxMessageBytes;
        counted = m_heldBytes - earliest->granted;
    }
    std::uint64_t wanted = std::min(connection.bodyBytes,
                               std::max(connection.granted * 2, connection.bodyFilled + kFirstGrantBytes))
        - connection.granted;
    std::uint64_t grant = std::min(wanted, limit - std::min(limit, counted));
    if (grant == 0) {
        connection.waitingForRoom = true;
        setReading(fd, connection, false);
        return false;
    }
    if (!connection.spooled && !growInMemory(connection, connection.granted + grant)) {
        if (auto spooled = spool(connection); !spooled) {
            dropUnheld(fd, connection, spooled.error().message);
            return false;
        }
    }
    connection.granted += grant;
    m_heldBytes += grant;
    return true;
}

std::uint64_t CPDistributedMessagingCenter::memoryBytes() const
{
    std::uint64_t bytes = MessageBuffer::keptBytes();
    for (const auto& [fd, connection] : m_connections)
        bytes += connection->memoryBytes();
    return bytes;
}

// Whether the connection's buffer holds `bytes` within the memory for messages; the kept
// buffer goes first when it stands in the way.
bool CPDistributedMessagingCenter::growInMemory(Connection& connection, std::uint64_t bytes)
{
    if (!connection.body)
        connection.body = MessageBuffer::take();
    std::uint64_t capacity
        = std::max<std::uint64_t>(connection.memoryBytes(), MessageBuffer::capacityFor(bytes));
    auto fits = [&] { return memoryBytes() - connection.memoryBytes() + capacity <= kMaxMemoryBytes; };
    if (!fits())
        MessageBuffer::dropKept();
    return fits() && connection.body->reserve(std::size_t(bytes));
}

// Moves the connection's message into a spool, its memory freed; fails when no spool can
// be made or written.
device::ErrorOr<void> CPDistributedMessagingCenter::spool(Connection& connection)
{
    auto made = MessageSpool::create(socketPath(m_name).parent_path());
    if (!made)
        return made.error();
    if (connection.bodyFilled > 0) {
        if (auto appended = (*made)->append(connection.body->data(), std::size_t(connection.bodyFilled));
            !appended)
            return appended.error();
    }
    if (!m_spoolScratch)
        m_spoolScratch = std::make_unique<std::uint8_t[]>(kSpoolChunkBytes);
    connection.body.reset();
    connection.spooled = std::move(*made);
    return {};
}

// A message that nothing can hold: its loss goes to the log with its sender, its size and
// why; the sender is answered so, and the connection closed (the rest of the message
// would have nowhere to go either).
void CPDistributedMessagingCenter::dropUnheld(int fd, Connection& connection, const std::string& reason)
{
    logLoss(connection.sender, kHeaderBytes + connection.bodyBytes, reason);
    answer(fd, Answer::notHeld);
    closeConnection(fd);
}

void CPDistributedMessagingCenter::logLoss(
    const MessageSender& sender, std::uint64_t bytes, const std::string& reason) const
{
    std::fprintf(stderr, "CPDistributedMessagingCenter %s: a message of %llu bytes from pid %d is lost: %s\n",
        m_name.UTF8String().c_str(), static_cast<unsigned long long>(bytes), int(sender.pid), reason.c_str());
}

// The sender learns what became of its message; a sender whose socket does not take the
// byte now (it reads no answers) goes without.
void CPDistributedMessagingCenter::answer(int fd, Answer answer)
{
    if (!m_connections.count(fd))
        return;
    auto byte = std::uint8_t(answer);
    [[maybe_unused]] auto sent = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void CPDistributedMessagingCenter::messageComplete(int fd, Connection& connection)
{
    connection.complete = true;
    setReading(fd, connection, false);
    m_complete.push_back(fd);
    scheduleDelivery();
}

void CPDistributedMessagingCenter::scheduleDelivery()
{
    if (!m_deliveryTimer && !m_complete.empty())
        m_deliveryTimer = foundation::RunLoop::main().addTimer(
            foundation::RunLoop::Seconds(0), [this] { deliverNext(); });
}

// The oldest complete message of the peer whose last message was handed over longest
// ago (or never).
int CPDistributedMessagingCenter::nextToDeliver() const
{
    int next = -1;
    std::uint64_t servedAt = UINT64_MAX;
    for (int fd : m_complete) {
        auto last = m_lastDelivery.find(m_connections.at(fd)->sender);
        std::uint64_t at = last == m_lastDelivery.end() ? 0 : last->second;
        if (at < servedAt) {
            servedAt = at;
            next = fd;
        }
    }
    return next;
}

// Hands over the next complete message. The next waits for the next turn of the loop,
// after the sources and the timers that are due then, those the handler set among them.
void CPDistributedMessagingCenter::deliverNext()
{
    if (m_complete.empty()) {
        m_deliveryTimer = 0;
        return;
    }
    int fd = nextToDeliver();
    std::erase(m_complete, fd);
    Connection& connection = *m_connections.at(fd);
    m_lastDelivery[connection.sender] = ++m_deliveries;

    // The connection goes on to its next message before this one is handled (the handler
    // may run the loop itself); no other message is handed over until it returns.
    const std::uint8_t* bytes = nullptr;
    std::shared_ptr<const void> owner;
    std::string unmapped;
    if (connection.spooled) {
        auto mapped = connection.spooled->map();
        if (mapped) {
            bytes = mapped->data;
            owner = std::move(mapped->owner);
        } else {
            unmapped = mapped.error().message;
        }
    } else {
        auto body = MessageBuffer::share(std::move(connection.body));
        bytes = body->data();
        owner = std::move(body);
    }
    std::size_t nameBytes = connection.nameBytes;
    std::size_t bodyBytes = std::size_t(connection.bodyBytes);
    MessageSender sender = connection.sender;
    releaseBody(connection);
    setReading(fd, connection, true);
    resumeWaiting();

    if (bytes) {
        std::string name(reinterpret_cast<const char*>(bytes), nameBytes);
        deliver(
            fd, sender, name, std::span<const std::uint8_t>(bytes + nameBytes, bodyBytes - nameBytes), owner);
    } else {
        logLoss(sender, kHeaderBytes + bodyBytes, unmapped);
        answer(fd, Answer::notHeld);
    }
    owner.reset();
    m_deliveryTimer = 0;
    scheduleDelivery();
}

// The connection holds no message any more; its bytes stop counting.
void CPDistributedMessagingCenter::releaseBody(Connection& connection)
{
    m_heldBytes -= connection.granted;
    connection.granted = 0;
    connection.body.reset();
    connection.spooled.reset();
    connection.headerFilled = 0;
    connection.bodyFilled = 0;
    connection.complete = false;
}

void CPDistributedMessagingCenter::setReading(int fd, Connection& connection, bool reading)
{
    auto& loop = foundation::RunLoop::main();
    if (reading && !connection.source) {
        connection.source = loop.addFdSource(fd, [this, fd] { readConnection(fd); });
        connection.lastHeard = loop.now();
        connection.messageStart += loop.now() - connection.unreadSince;
    } else if (!reading && connection.source) {
        loop.removeFdSource(connection.source);
        connection.source = 0;
        connection.unreadSince = loop.now();
    }
}

// Bytes were handed over or let go: the connections that waited for room try again.
void CPDistributedMessagingCenter::resumeWaiting()
{
    for (auto& [fd, connection] : m_connections)
        if (std::exchange(connection->waitingForRoom, false))
            setReading(fd, *connection, true);
}

void CPDistributedMessagingCenter::armWatch(int fd, Connection& connection, double delay)
{
    connection.watchTimer = foundation::RunLoop::main().addTimer(
        foundation::RunLoop::Seconds(delay), [this, fd] { watchFired(fd); });
}

// Closes a connection that has been quiet for the idle time, or whose message is late. A
// connection the server does not read (its message waits, or it waits for room) is
// waiting for the server, neither quiet nor late. Bytes that wait in the socket are read
// before the connection is judged: the loop may have been busy elsewhere meanwhile.
void CPDistributedMessagingCenter::watchFired(int fd)
{
    auto& loop = foundation::RunLoop::main();
    auto dueIn = [&](const Connection& connection) {
        if (!connection.source)
            return kIdleSeconds;
        double due = connection.lastHeard + kIdleSeconds;
        if (connection.inMessage())
            due = std::min(due, connection.deadline());
        return due - loop.now();
    };
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    it->second->watchTimer = 0;
    if (dueIn(*it->second) <= 0 && it->second->source) {
        pollfd waiting { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 0) == 1)
            readConnection(fd);
        it = m_connections.find(fd);
        if (it == m_connections.end())
            return;
    }
    Connection& connection = *it->second;
    double wait = dueIn(connection);
    if (wait <= 0) {
        closeConnection(fd);
        return;
    }
    armWatch(fd, connection, wait);
}

// Answers the sender before the target handles the message: the sender waits for
// nothing of the handling.
void CPDistributedMessagingCenter::deliver(int fd, const MessageSender& sender, const std::string& name,
    std::span<const std::uint8_t> payload, std::shared_ptr<const void> owner)
{
    NSString messageName = NSString::fromUTF8(name);
    auto registration = m_registrations.find(messageName);
    id target = registration == m_registrations.end() ? id() : registration->second.target.lock();
    if (!target) {
        answer(fd, Answer::noReceiver);
        return;
    }
    SEL selector = registration->second.selector;

    // The blobs of the request are pieces of the received bytes, shared, never copied.
    auto userInfo = MessagePayload::decode(payload, MessagePayload::Limits {}, owner);
    if (!userInfo || !userInfo->dictionary()) {
        answer(fd, Answer::unreadable);
        return;
    }

    const objc::Method* method = target->isa() ? target->isa()->lookupMethod(selector) : nullptr;
    if (!method || method->signature != typeid(objc::TypedIMP<id, NSString, PlistValue>)) {
        std::fprintf(stderr,
            "CPDistributedMessagingCenter %s: the target of %s does not answer %s as id(NSString, "
            "PlistValue); message dropped\n",
            m_name.UTF8String().c_str(), name.c_str(), objc::sel_getName(selector));
        answer(fd, Answer::noReceiver);
        return;
    }
    answer(fd, Answer::taken);
    // What the observer starts here goes on while the target handles the message.
    const auto& observer = deliveryObserver();
    DeliveryDone done = observer ? observer(m_name, sender, messageName, *userInfo) : DeliveryDone {};
    objc::msgSend<id(NSString, PlistValue)>(target, selector, messageName, std::move(userInfo).value());
    if (!done)
        return;

    // The handler's request is gone by now: the message is read again from the bytes
    // received, rather than a second copy of it kept meanwhile.
    if (auto again = MessagePayload::decode(payload, MessagePayload::Limits {}, owner))
        done(*again);
}

} // namespace appsupport
