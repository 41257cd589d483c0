#include "tools/common/ControlChannel.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/OwnedFiles.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/foundation/internal/SocketListener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace device {

using device::Error;
using device::ErrorOr;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;

namespace {

// Both sides hold the body to this limit, not counting the four bytes of length before it.
constexpr std::size_t kMaxRequestBytes = std::size_t(1) << 20;
constexpr std::size_t kMaxReplyBytes = std::size_t(64) << 20;
// Counts connections whose request is still arriving: readRequest() takes one off the list before
// its command runs.
constexpr std::size_t kMaxConnections = 32;
// Runs from the accept and is not renewed by arriving bytes, so the whole request has to be in
// within this time.
constexpr double kConnectionIdleSeconds = 10;
constexpr int kReplySendTimeoutSeconds = 5;

// --- Framing ----------------------------------------------------------------------

Bytes frame(const PlistValue& message)
{
    Bytes body = foundation::plistToBytes(message, foundation::PlistFormat::Binary);
    std::uint32_t size = std::uint32_t(body.size());
    Bytes framed(4 + body.size());
    // The most significant byte goes first: a body of 300 bytes (0x12C) is led by 00 00 01 2C.
    for (int i = 0; i < 4; ++i)
        framed[std::size_t(i)] = std::uint8_t(size >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), framed.begin() + 4);
    return framed;
}

// `header` must hold at least four bytes. The casts come before the shifts so that a first byte of
// 0x80 or more does not run into the sign bit of an int.
std::uint32_t frameLength(const Bytes& header)
{
    return std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 | std::uint32_t(header[2]) << 8
        | std::uint32_t(header[3]);
}

// --- Socket addresses -------------------------------------------------------------

std::filesystem::path socketPath(const std::string& processName)
{
    // Server and client both get the path here from the process name alone, which is how they
    // meet.
    return DeviceRoot::resolve(paths::runDirectory) / (processName + ".ctl");
}

// The name becomes part of a file name. Without '/' and '.' it stays a single name inside the run
// folder.
bool isValidProcessName(const std::string& name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
    });
}

// A Unix socket address for `path`. A path longer than sun_path (a deep device root) is
// reached through an open descriptor of its folder, "/proc/self/fd/N/name".
class SocketAddress {
public:
    static ErrorOr<std::unique_ptr<SocketAddress>> make(const std::filesystem::path& path)
    {
        auto address = std::make_unique<SocketAddress>();
        std::string text = path.string();
        // The comparison leaves room for the closing zero: sun_path has 108 bytes on Linux, so a
        // path of 107 characters still goes in directly and one of 108 takes the way through the
        // folder.
        if (text.size() >= sizeof(address->m_address.sun_path)) {
            address->m_folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (address->m_folder < 0)
                return Error { "cannot open " + path.parent_path().string() + ": " + std::strerror(errno) };
            // This path holds only while m_folder is open, so the SocketAddress has to live until
            // connect() or bind() has returned.
            text = "/proc/self/fd/" + std::to_string(address->m_folder) + "/" + path.filename().string();
            if (text.size() >= sizeof(address->m_address.sun_path))
                return Error { "socket name too long: " + path.string() };
        }
        address->m_address.sun_family = AF_UNIX;
        std::memcpy(address->m_address.sun_path, text.c_str(), text.size() + 1);
        return address;
    }

    SocketAddress() = default;
    ~SocketAddress()
    {
        if (m_folder >= 0)
            ::close(m_folder);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t size() const { return sizeof m_address; }

private:
    sockaddr_un m_address {};
    int m_folder = -1;
};

// Owns a descriptor and closes it when it goes. Moving leaves -1 in the source, so that
// connectTo() can hand one out without it being closed on the way.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Connects within the deadline: a server whose backlog is full makes connect() answer
// EAGAIN, and the attempt is repeated rather than left to block.
ErrorOr<Fd> connectTo(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline)
{
    auto address = SocketAddress::make(path);
    if (!address)
        return address.error();
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return Error { std::string("socket: ") + std::strerror(errno) };
    while (::connect(fd.get(), (*address)->get(), (*address)->size()) != 0) {
        // The deadline is looked at after an attempt, so at least one is made even when it has
        // already passed. A missing socket file or one without a listener fails at once and is not
        // retried.
        if ((errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return Error { "nothing answers on " + path.string() + ": " + std::strerror(errno) };
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // The time left is worked out anew each round, so that signals interrupting poll() do not
        // stretch the wait. Less than a whole millisecond counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry { fd, events, 0 };
        // The cap keeps the value within an int; a longer wait goes round again. With 2,500,000 ms
        // left, the polls are for 1,000,000, 1,000,000 and 500,000.
        int ready = ::poll(&entry, 1, int(std::min<long long>(left.count(), 1000 * 1000)));
        // An error or hang-up also counts as ready; the caller's next send or recv finds out which
        // it was.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, const Bytes& bytes, std::chrono::steady_clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE, which would
        // end this process. MSG_DONTWAIT leaves the waiting to waitFor(), where the deadline is
        // kept.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads exactly `count` bytes (blocking up to the deadline).
bool receiveAll(int fd, std::uint8_t* into, std::size_t count, std::chrono::steady_clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < count) {
        // A result of 0 means that the peer closed before `count` bytes came; it falls to the last
        // branch and fails.
        ssize_t n = ::recv(fd, into + got, count - got, MSG_DONTWAIT);
        if (n > 0) {
            got += std::size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLIN, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// --- Server -----------------------------------------------------------------------

std::map<std::string, ControlHandler>& commands()
{
    // Being local to the function, the table is built on first use, so commands can be registered
    // even while other static objects are being set up.
    static std::map<std::string, ControlHandler> s_commands;
    return s_commands;
}

// One peer whose request is still arriving. `buffer` holds the length bytes and the body as
// received so far; the source and the timer refer to this entry by its id and must go together
// with it.
struct Connection {
    int fd = -1;
    Bytes buffer;
    RunLoop::SourceId source = 0;
    RunLoop::TimerId idleTimer = 0;
};

struct Server {
    bool started = false;
    std::unique_ptr<foundation::SocketListener> listener;
    std::filesystem::path path;
    // The socket file's inode as bound by start(), by which removeSocketFile() tells our file from
    // a successor at the same path.
    ino_t inode = 0;
    // Ids count up and are not reused, unlike descriptor numbers, so a callback that comes late
    // finds no entry rather than a stranger's.
    std::uint64_t nextConnection = 1;
    std::map<std::uint64_t, Connection> connections;
};

std::function<void(const std::string&)>& commandObserver()
{
    static std::function<void(const std::string&)> s_observer;
    return s_observer;
}

Server& server()
{
    static Server s_server;
    return s_server;
}

void closeConnection(std::uint64_t id)
{
    // An id that is already gone is ignored.
    auto it = server().connections.find(id);
    if (it == server().connections.end())
        return;
    // The source and the timer go before the descriptor is closed: its number may be given to the
    // next socket, which the loop would then watch for the wrong connection.
    RunLoop::main().removeFdSource(it->second.source);
    RunLoop::main().cancelTimer(it->second.idleTimer);
    ::close(it->second.fd);
    // Ends the Connection, so references to it must not be used after this call.
    server().connections.erase(it);
}

ControlReply failure(std::string message)
{
    return ControlReply { false, {}, std::move(message) };
}

// Decodes the request key by key and runs its command.
ControlReply dispatch(const Bytes& body, std::string& name)
{
    auto request = foundation::plistFromBytes(body, { .maxDepth = 4, .maxBytes = kMaxRequestBytes });
    if (!request || !request->dictionary())
        return failure("malformed request");
    const NSString* command = request->stringForKey(u"command");
    if (!command)
        return failure("request without a command");
    std::vector<std::string> args;
    // A request without args runs its command with an empty list.
    if (const PlistValue* value = request->objectForKey(u"args")) {
        const auto* items = value->array();
        if (!items)
            return failure("request args must be an array of strings");
        for (const auto& item : *items) {
            const NSString* text = item.string();
            if (!text)
                return failure("request args must be an array of strings");
            args.push_back(text->UTF8String());
        }
    }
    // Set once the request has decoded and before the lookup, so the observer in readRequest()
    // hears of unknown commands too, but not of malformed requests.
    name = command->UTF8String();
    auto it = commands().find(name);
    if (it == commands().end())
        return failure("unknown command '" + name + "'");
    ControlHandler handler = it->second; // a handler may register commands meanwhile
    // What a handler throws becomes a failed reply to the peer instead of passing out through the
    // run loop.
    try {
        return handler(args);
    } catch (const std::exception& error) {
        return failure("command '" + name + "' failed: " + error.what());
    } catch (...) {
        return failure("command '" + name + "' failed");
    }
}

void sendReply(int fd, const ControlReply& reply)
{
    PlistValue message(PlistValue::Dictionary {});
    message.setObjectForKey(u"ok", PlistValue(reply.ok));
    message.setObjectForKey(u"output", PlistValue(NSString::fromUTF8(reply.output)));
    message.setObjectForKey(u"error", PlistValue(NSString::fromUTF8(reply.error)));
    // The key is left out when there is no data, and the client takes its absence as empty. The
    // three keys above are sent even when empty, because the client rejects a reply without them.
    if (!reply.data.empty())
        message.setObjectForKey(u"data", PlistValue(reply.data));
    // Sending waits on the calling thread, so this also bounds how long a peer that does not read
    // can hold up the main loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReplySendTimeoutSeconds);
    sendAll(fd, frame(message), deadline);
}

// Takes the connection out of the loop before its command runs: a handler may run the
// loop itself (waiting for a composer, say) without this connection waking it again.
// Answers a descriptor of its own for the reply, or -1.
int takeConnection(std::uint64_t id)
{
    auto it = server().connections.find(id);
    if (it == server().connections.end())
        return -1;
    // The duplicate keeps the socket open when closeConnection() closes the original. If dup()
    // fails, the connection is closed without a reply.
    int fd = ::dup(it->second.fd);
    closeConnection(id);
    return fd;
}

void answer(std::uint64_t id, const ControlReply& reply)
{
    int fd = takeConnection(id);
    if (fd < 0)
        return;
    sendReply(fd, reply);
    ::close(fd);
}

void readRequest(std::uint64_t id)
{
    auto it = server().connections.find(id);
    if (it == server().connections.end())
        return;
    Connection& connection = it->second;

    std::uint8_t chunk[16384];
    for (;;) {
        // Asks for no more than is still missing, first of the length and then of the body. For a
        // body of 300 bytes it wants 4, then 300; if 100 of these come, the buffer holds 104 and
        // 200 are wanted; at 304 nothing is, and the loop ends.
        std::size_t wanted = sizeof chunk;
        if (connection.buffer.size() >= 4)
            wanted = std::min(
                wanted, 4 + std::size_t(frameLength(connection.buffer)) - connection.buffer.size());
        else
            wanted = 4 - connection.buffer.size();
        if (wanted == 0)
            break;
        ssize_t n = ::recv(connection.fd, chunk, wanted, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            closeConnection(id); // the peer went away before its request was whole
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // What has come so far stays in the buffer, and the loop calls again when more
            // arrives.
            return; // the rest comes later
        }
        connection.buffer.insert(connection.buffer.end(), chunk, chunk + n);
        // Looked at as soon as the length is whole, before a byte of the body is taken in. A body
        // of exactly 1 MiB still passes.
        if (connection.buffer.size() == 4 && frameLength(connection.buffer) > kMaxRequestBytes) {
            answer(id, failure("request larger than 1 MiB"));
            return;
        }
    }

    // Copied out first, because takeConnection() erases the entry that `connection` refers to.
    Bytes body(connection.buffer.begin() + 4, connection.buffer.end());
    int fd = takeConnection(id);
    if (fd < 0)
        return;
    std::string command;
    sendReply(fd, dispatch(body, command));
    ::close(fd);
    // The observer is called after the reply has been sent and the descriptor closed, so the
    // client may already have gone on by then.
    if (commandObserver() && !command.empty())
        commandObserver()(command);
}

// The kernel supplies these credentials for the connected socket; the peer does not send them
// itself.
bool peerIsSameUser(int fd)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void acceptConnection(int fd)
{
    if (!peerIsSameUser(fd) || server().connections.size() >= kMaxConnections) {
        ::close(fd);
        return;
    }
    std::uint64_t id = server().nextConnection++;
    Connection& connection = server().connections[id];
    connection.fd = fd;
    connection.source = RunLoop::main().addFdSource(fd, [id] { readRequest(id); });
    connection.idleTimer
        = RunLoop::main().addTimer(RunLoop::Seconds(kConnectionIdleSeconds), [id] { closeConnection(id); });
}

// Out of descriptors: the oldest connection that has sent nothing of its request yet
// makes room for the next.
bool shedIdleConnection()
{
    for (const auto& [id, connection] : server().connections) {
        if (connection.buffer.empty()) {
            closeConnection(id);
            return true;
        }
    }
    return false;
}

// The socket file goes with the process, unless another process has replaced it.
void removeSocketFile()
{
    // Runs through atexit, so a process ended by a signal leaves its file behind; the next start()
    // clears that away.
    struct stat info { };
    if (::lstat(server().path.c_str(), &info) == 0 && info.st_ino == server().inode)
        ::unlink(server().path.c_str());
}

void registerBuiltInCommands()
{
    // start() calls this after the process may have registered its own commands, so one of the
    // same name is kept. A later registerCommand() still replaces a built-in.
    auto addIfAbsent = [](const std::string& name, ControlHandler handler) {
        if (!commands().count(name))
            commands()[name] = std::move(handler);
    };
    addIfAbsent("ping", [](const std::vector<std::string>&) { return ControlReply { true, "pong", {} }; });
    addIfAbsent("quit", [](const std::vector<std::string>&) {
        // Stopped on the next turn, once the reply is out.
        RunLoop::main().post([] { RunLoop::main().stop(); });
        return ControlReply { true, {}, {} };
    });
    addIfAbsent("reload-facts", [](const std::vector<std::string>&) {
        DeviceFacts::reload();
        return ControlReply { true, {}, {} };
    });
}

} // namespace

void ControlServer::registerCommand(const std::string& command, ControlHandler handler)
{
    // A command registered again gets the new handler; a call already running goes on with the
    // copy dispatch() made.
    commands()[command] = std::move(handler);
}

void ControlServer::setCommandObserver(std::function<void(const std::string& command)> observer)
{
    commandObserver() = std::move(observer);
}

ErrorOr<void> ControlServer::start(const std::string& processName)
{
    Server& s = server();
    if (s.started)
        return Error { "the control server already runs" };
    if (!isValidProcessName(processName))
        return Error { "bad process name '" + processName + "'" };

    std::filesystem::path path = socketPath(processName);
    if (auto made = device::makePrivateFolders(path.parent_path()); !made)
        return made.error();

    // A socket file nobody answers on is left from a process that died: replace it.
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
        if (connectTo(path, std::chrono::steady_clock::now() + std::chrono::seconds(1)))
            return Error { "a " + processName + " process already listens on " + path.string() };
        ::unlink(path.c_str());
    }

    auto address = SocketAddress::make(path);
    if (!address)
        return address.error();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Error { std::string("socket: ") + std::strerror(errno) };
    if (::bind(fd, (*address)->get(), (*address)->size()) != 0 || ::listen(fd, 16) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        return Error { "cannot listen on " + path.string() + ": " + reason };
    }
    ::chmod(path.c_str(), 0600);
    struct stat info { };
    ::lstat(path.c_str(), &info);

    s.started = true;
    s.path = path;
    s.inode = info.st_ino;
    registerBuiltInCommands();
    s.listener = std::make_unique<foundation::SocketListener>(fd, acceptConnection, shedIdleConnection);
    std::atexit(removeSocketFile);
    return {};
}

ErrorOr<ControlReply> sendControlCommand(const std::string& processName, const std::string& command,
    const std::vector<std::string>& args, double timeoutSeconds)
{
    if (!isValidProcessName(processName))
        return Error { "bad process name '" + processName + "'" };
    // One deadline covers connecting, sending and reading the reply, and so also the time the
    // handler takes to run.
    auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(timeoutSeconds));

    auto fd = connectTo(socketPath(processName), deadline);
    if (!fd)
        return fd.error();

    PlistValue request(PlistValue::Dictionary {});
    request.setObjectForKey(u"command", PlistValue(NSString::fromUTF8(command)));
    PlistValue::Array items;
    for (const auto& arg : args)
        items.push_back(PlistValue(NSString::fromUTF8(arg)));
    request.setObjectForKey(u"args", PlistValue(std::move(items)));
    Bytes framed = frame(request);
    // The four length bytes are taken off, so this is the same limit that the server puts on the
    // body.
    if (framed.size() - 4 > kMaxRequestBytes)
        return Error { "request larger than 1 MiB" };
    if (!sendAll(fd->get(), framed, deadline))
        return Error { processName + " did not take the request '" + command + "'" };

    Bytes header(4);
    if (!receiveAll(fd->get(), header.data(), 4, deadline))
        return Error { processName + " did not answer '" + command + "'" };
    std::size_t length = frameLength(header);
    // Checked before the body is allocated, since the length is whatever the peer wrote, up to
    // nearly 4 GiB.
    if (length > kMaxReplyBytes)
        return Error { processName + " sent a reply that is too large" };
    Bytes body(length);
    if (!receiveAll(fd->get(), body.data(), length, deadline))
        return Error { processName + " did not finish its answer to '" + command + "'" };

    auto reply = foundation::plistFromBytes(body, { .maxDepth = 4, .maxBytes = kMaxReplyBytes });
    if (!reply || !reply->dictionary())
        return Error { processName + " sent a malformed reply" };
    const PlistValue* ok = reply->objectForKey(u"ok");
    const NSString* output = reply->stringForKey(u"output");
    const NSString* error = reply->stringForKey(u"error");
    if (!ok || !ok->boolean() || !output || !error)
        return Error { processName + " sent a malformed reply" };
    // The strings belong to `reply`, which ends with this function, so the answer gets its own
    // UTF-8 copies.
    ControlReply answer { *ok->boolean(), output->UTF8String(), error->UTF8String() };
    // Data may be absent, but a value of another type under this key makes the whole reply
    // malformed.
    if (const PlistValue* data = reply->objectForKey(u"data")) {
        if (!data->data())
            return Error { processName + " sent a malformed reply" };
        answer.data = data->data()->bytes();
    }
    return answer;
}

} // namespace device
