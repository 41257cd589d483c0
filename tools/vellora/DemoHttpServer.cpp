/*
 * Answers HTTP requests from a map in memory on a background thread. The start function opens the
 * listening socket and a wake pipe, and hands both to the constructor, which launches the thread.
 * That thread polls the two descriptors, and for a connection reads the header, replies and adds a
 * line to the request log. The log is the state shared with callers and is guarded by the mutex;
 * the file map is const and needs no lock. Destruction writes to the pipe, joins the thread and
 * then closes the descriptors.
 */
#include "tools/vellora/DemoHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellora::cli {

namespace {

using foundation::Error;

// Tested before each read, so a header can pass it at 16384 bytes and still grow by one 4096-byte
// buffer, to 20480 at most.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr auto kClientTimeout = std::chrono::seconds(2);

// Reads errno, so callers build the text before they call ::close, which may overwrite it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Reads until the end of the request header, within the size and time bounds; none when
// the client closes, stalls or sends too much.
std::optional<std::string> readHeader(int fd)
{
    std::string header;
    // One deadline covers the whole header. A client that sends a byte now and then does not gain
    // time with each byte.
    auto deadline = std::chrono::steady_clock::now() + kClientTimeout;
    // The whole text is searched each time because the four end bytes may arrive split over two
    // reads.
    while (header.find("\r\n\r\n") == std::string::npos) {
        if (header.size() > kMaxHeaderBytes)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The rounding down makes less than a millisecond count as none. A negative value must not
        // reach poll, which would take it as a wait without limit.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready = { fd, POLLIN, 0 };
        int polled = ::poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        header.append(buffer, std::size_t(count));
    }
    return header;
}

// The kernel may take part of the bytes, so the loop goes on from what was sent. MSG_NOSIGNAL
// turns a closed connection into an error result instead of a SIGPIPE that would end the process;
// the rest of the reply is then dropped.
void sendAll(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        sent += std::size_t(count);
    }
}

// Content-Length gives the size of the full body even when the body is left out, as a HEAD reply
// needs.
std::string response(
    int status, const std::string& reason, const std::string& type, const std::string& body, bool withBody)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return withBody ? head + body : head;
}

} // namespace

foundation::ErrorOr<std::unique_ptr<DemoHttpServer>> DemoHttpServer::start(std::map<std::string, File> files)
{
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return Error { systemError("cannot open the demo's web server socket") };
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname below writes the chosen one back into
    // `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listenFd, 16) != 0
        || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        auto error = systemError("cannot listen on 127.0.0.1");
        ::close(listenFd);
        return Error { error };
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto error = systemError("cannot make the web server's wake pipe");
        ::close(listenFd);
        return Error { error };
    }
    return std::unique_ptr<DemoHttpServer>(
        new DemoHttpServer(listenFd, wake[0], wake[1], ntohs(address.sin_port), std::move(files)));
}

// The thread starts inside the initialiser list and uses the other members at once. Members are
// built in the order the class declares them, so m_thread has to stay the last one declared.
DemoHttpServer::DemoHttpServer(
    int listenFd, int wakeRead, int wakeWrite, std::uint16_t port, std::map<std::string, File> files)
    : m_listenFd(listenFd)
    , m_wakeRead(wakeRead)
    , m_wakeWrite(wakeWrite)
    , m_port(port)
    , m_files(std::move(files))
    , m_thread([this] { run(); })
{
}

DemoHttpServer::~DemoHttpServer()
{
    (void)!::write(m_wakeWrite, "x", 1);
    // The join comes before the closes, so the thread cannot poll a descriptor that is already
    // closed or reused. A client that is slow with its header can hold this up for up to two
    // seconds.
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
}

std::string DemoHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> DemoHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void DemoHttpServer::run()
{
    while (true) {
        pollfd ready[2] = { { m_listenFd, POLLIN, 0 }, { m_wakeRead, POLLIN, 0 } };
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is looked at before the listening socket, so connections still waiting do
        // not delay a stop.
        if (ready[1].revents)
            return;
        if (!(ready[0].revents & POLLIN))
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
        ::close(fd);
    }
}

// The caller closes `fd`. A header that did not arrive gets no reply, and neither that case nor a
// malformed request line enters the log.
void DemoHttpServer::answer(int fd)
{
    auto header = readHeader(fd);
    if (!header)
        return;
    // "GET /path?query HTTP/1.1"
    std::string line = header->substr(0, header->find("\r\n"));
    std::size_t firstSpace = line.find(' ');
    std::size_t secondSpace = firstSpace == std::string::npos ? firstSpace : line.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos || !line.substr(secondSpace + 1).starts_with("HTTP/1.")) {
        sendAll(fd, response(400, "Bad Request", "text/plain", "bad request\n", true));
        return;
    }
    std::string method = line.substr(0, firstSpace);
    std::string path = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // Query and fragment are cut off before the lookup: "/a.png?w=1" finds "/a.png", and the log
    // holds the short form.
    path = path.substr(0, path.find_first_of("?#"));

    int status = 200;
    if (method != "GET" && method != "HEAD") {
        status = 405;
        sendAll(fd, response(status, "Method Not Allowed", "text/plain", "GET or HEAD only\n", true));
    } else if (auto file = m_files.find(path); file != m_files.end()) {
        sendAll(fd, response(status, "OK", file->second.contentType, file->second.body, method == "GET"));
    } else {
        status = 404;
        sendAll(fd, response(status, "Not Found", "text/plain", "no such file\n", method == "GET"));
    }
    // The lock is taken after sending, so a slow client does not make requests() wait.
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::to_string(status) + " " + path);
}

} // namespace vellora::cli
