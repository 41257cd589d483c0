/*
 * Answers HTTP requests on a loopback port, with one thread accepting connections and one more for
 * each connection. The constructor picks the port and starts accepting; each connection thread
 * then parses requests, records them and looks up the answer by path. m_mutex guards the routes,
 * the stalled paths, the recorded requests and the list of connection threads, while the port is
 * fixed before the accepting thread starts. To stop, the destructor writes to a pipe that the
 * threads poll beside their sockets, then joins them.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vellora::test {

namespace {

// A connection that sends more than this without finishing a header is closed, which bounds the
// buffer.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

std::string lowercase(std::string text)
{
    // std::tolower is undefined for negative values, hence the conversion to unsigned char.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// std::getline leaves the '\r' of a header line in place, so it is cut from the end along with
// blanks: " close\r" becomes "close".
std::string trim(const std::string& text)
{
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// send() may take only part of the bytes, so it is repeated from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the client into a false result where SIGPIPE would end the process.
bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

} // namespace

// If a step fails, the constructor returns early: port() stays 0 and no thread runs. The
// destructor copes with that by checking each descriptor and the thread.
LoopbackHttpServer::LoopbackHttpServer()
{
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        return;
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left 0, so the kernel picks a free one and getsockname() below tells which.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listenFd, 16) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    // The socket is listening by now, so a client may connect as soon as the constructor returns.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The wake pipe is never read: once written, every poll of the server sees it.
    if (m_wakePipe[1] >= 0)
        (void)!::write(m_wakePipe[1], "x", 1);
    // The accepting thread is joined first: after that m_connectionThreads can no longer grow and
    // is walked without the lock. The descriptors are closed last because the threads poll them.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (auto& thread : m_connectionThreads)
        thread.join();
    for (int fd : { m_listenFd, m_wakePipe[0], m_wakePipe[1] }) {
        if (fd >= 0)
            ::close(fd);
    }
}

// A second call for the same path replaces the earlier response.
void LoopbackHttpServer::serve(const std::string& path, Response response)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(response);
}

// A stalled path stays so for the server's lifetime, and stalling wins over a response set with
// serve().
void LoopbackHttpServer::stall(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_stalled.push_back(path);
}

// `path` is appended as it is, so it needs its leading '/'.
std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Returns a copy made under the lock, as connection threads may be adding requests meanwhile.
std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Binds to a port the kernel picks but never listens on it. Nothing reserves the number after the
// close; 0 means that no port could be had.
std::uint16_t LoopbackHttpServer::closedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

void LoopbackHttpServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = { { m_listenFd, POLLIN, 0 }, { m_wakePipe[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so no further connection is accepted once
        // stopping has begun.
        if (fds[1].revents)
            return;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        // Header and body go out in separate sends; without this the body could wait for the
        // client to acknowledge the header.
        int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        std::lock_guard lock(m_mutex);
        // The lambda owns `fd` and closes it after serveConnection(), which can therefore return
        // from anywhere without closing. The thread object is kept for the destructor to join.
        m_connectionThreads.emplace_back([this, fd] {
            serveConnection(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttpServer::serveConnection(int fd)
{
    // Lives across requests: bytes received beyond one request are the start of the next.
    std::string buffer;
    for (;;) {
        // Read up to the end of the request's header.
        std::size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeaderBytes)
                return;
            // Waits without a time limit for data or for the server to stop, so an idle connection
            // does not hold up the destructor.
            pollfd fds[2] = { { fd, POLLIN, 0 }, { m_wakePipe[0], POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, std::size_t(n));
        }
        std::istringstream header(buffer.substr(0, headerEnd));
        buffer.erase(0, headerEnd + 4);

        Request request;
        std::string line;
        std::getline(header, line);
        std::istringstream requestLine(line);
        requestLine >> request.method >> request.path;
        while (std::getline(header, line)) {
            auto colon = line.find(':');
            // Names are lowered so that the lookups below match whatever case the client used; a
            // repeated header keeps its last value.
            if (colon != std::string::npos)
                request.headers[lowercase(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
        // A request body is read and dropped.
        std::size_t bodyLength = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            bodyLength = std::size_t(std::stoul(it->second));
        // Part of the body may have come with the header: for a length of 10 with 4 bytes
        // buffered, reading goes on until at least 10 are there.
        while (buffer.size() < bodyLength) {
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, std::size_t(n));
        }
        buffer.erase(0, bodyLength);

        bool stalled;
        Response response { 404, "text/plain", "not found" };
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer is sent, so a client that has its response will find the
            // request in requests(). The response is copied out, and the lock is not held while
            // sending.
            m_requests.push_back(request);
            stalled = std::find(m_stalled.begin(), m_stalled.end(), request.path) != m_stalled.end();
            if (auto it = m_routes.find(request.path); it != m_routes.end())
                response = it->second;
        }
        // Holds the connection open without an answer until the destructor writes to the pipe; a
        // signal merely restarts the wait.
        if (stalled) {
            pollfd wake = { m_wakePipe[0], POLLIN, 0 };
            while (::poll(&wake, 1, -1) < 0 && errno == EINTR) { }
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status)
            + "\r\nContent-Type: " + response.contentType + "\r\n";
        if (response.closeDelimited)
            head += "Connection: close\r\n\r\n";
        else
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
        // For a close-delimited response, returning is what marks the end of the body, since the
        // caller then closes the socket.
        if (!sendAll(fd, head) || !sendAll(fd, response.body) || response.closeDelimited)
            return;
        if (auto it = request.headers.find("connection");
            it != request.headers.end() && lowercase(it->second) == "close")
            return;
    }
}

} // namespace vellora::test
