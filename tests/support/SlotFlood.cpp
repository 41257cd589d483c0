/*
 * Forks a process that occupies a messaging center's connections until it is killed. The child
 * connects and sends first bytes on each connection, then writes one byte to a pipe; the
 * constructor waits for that byte before it calls the flood started. After that the child either
 * sleeps or keeps writing for good, so the destructor has to kill it and reap it.
 */
#include "tests/support/SlotFlood.h"

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/foundation/internal/UnixSocketAddress.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vellora::test {

namespace {

// Lays out one request as header, name, then binary plist payload. The payload is encoded first
// because the header needs its size.
foundation::Bytes tinyMessage(const std::string& name)
{
    foundation::PlistValue userInfo;
    userInfo.setObjectForKey(u"service", foundation::NSString(u"Flood"));
    foundation::Bytes payload = foundation::plistToBytes(userInfo, foundation::PlistFormat::Binary);
    foundation::Bytes bytes = appsupport::CPDistributedMessagingCenter::encodeHeader(name, payload.size());
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// send() may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a failed return instead of a SIGPIPE that would end the process.
bool sendWhole(int fd, const foundation::Bytes& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

// The flooding process: connects every connection, says so on `ready`, then floods.
int flood(const std::filesystem::path& socket, const std::string& name, std::size_t count, FloodShape shape,
    int ready)
{
    auto address = foundation::UnixSocketAddress::forPath(socket);
    if (!address)
        return 1;
    const foundation::Bytes message = tinyMessage(name);
    // Three bytes leave the message unfinished, so the server is left with a request that never
    // completes.
    const foundation::Bytes begun(message.begin(), message.begin() + 3);
    std::vector<int> connections;
    for (std::size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, address->address(), address->length()) != 0)
            return 1;
        if (!sendWhole(fd, shape == FloodShape::tinyMessages ? message : begun))
            return 1;
        connections.push_back(fd);
    }
    char byte = 1;
    // The byte tells success from failure: a child that returns early closes its end of the pipe
    // without writing.
    if (::write(ready, &byte, 1) != 1)
        return 1;
    ::close(ready);
    if (shape == FloodShape::begunMessages)
        for (;;)
            ::pause();
    // Every connection is kept full: whenever its socket takes more, the next bytes of
    // its stream of messages go in. A connection the server closed is left alone.
    std::vector<std::size_t> offsets(connections.size(), 0);
    std::vector<pollfd> writable;
    for (;;) {
        writable.clear();
        // Closed connections stay in the list as -1, which poll() ignores, so index i means the
        // same connection in `writable`, `connections` and `offsets`.
        for (int fd : connections)
            writable.push_back({ fd, POLLOUT, 0 });
        if (::poll(writable.data(), writable.size(), 1000) < 0)
            continue;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (connections[i] < 0 || !(writable[i].revents & (POLLOUT | POLLERR | POLLHUP)))
                continue;
            // The sockets are blocking, so MSG_DONTWAIT is what keeps one full connection from
            // holding up the others.
            ssize_t n = ::send(connections[i], message.data() + offsets[i], message.size() - offsets[i],
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ::close(connections[i]);
                connections[i] = -1;
            } else if (n > 0) {
                // Resumes mid-message after a partial send. For a 60-byte message at offset 50,
                // sending 10 gives 60 % 60 = 0, the start of the next copy; sending 4 gives 54.
                offsets[i] = (offsets[i] + std::size_t(n)) % message.size();
            }
        }
    }
}

} // namespace

SlotFlood::SlotFlood(
    const std::filesystem::path& socket, const std::string& name, std::size_t connections, FloodShape shape)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        m_error = "cannot make a pipe";
        return;
    }
    // The parent closes its copy of the write end right after the fork; otherwise a child that
    // died early would not show as end of file.
    auto child = ChildProcess::fork([&] { return flood(socket, name, connections, shape, ready[1]); });
    ::close(ready[1]);
    if (!child) {
        m_error = child.error().message;
        ::close(ready[0]);
        return;
    }
    m_child = std::move(child).value();
    pollfd wait { ready[0], POLLIN, 0 };
    char byte = 0;
    // Waits up to 30 seconds. If the child gave up, poll() wakes for the hang-up and read()
    // returns 0, so this fails without waiting out the time.
    m_started = ::poll(&wait, 1, 30'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    if (!m_started)
        m_error = "the flooding process did not make its connections";
    ::close(ready[0]);
}

SlotFlood::~SlotFlood()
{
    // There is no child when the pipe or the fork failed. One that forked but did not get ready is
    // still reaped here.
    if (m_child) {
        m_child->kill(SIGKILL);
        m_child->wait();
    }
}

} // namespace vellora::test
