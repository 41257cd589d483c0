/*
 * Starts the view as a child process and collects, step by step, what a test needs to talk to it.
 * The first printed line gives the port and key, the key is exchanged for a cookie, and the cookie
 * fetches the page that holds the token; each step needs the one before, and the first that fails
 * sets m_error and ends the constructor. The exchanges use plain sockets and take the server's
 * close as the end of an answer, so requests ask for "Connection: close". The destructor ends the
 * view before it stops the device.
 */
#include "tests/support/RunningView.h"

#include "tests/support/Patience.h"
#include "tools/common/DeviceProcess.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellora::test {

namespace {

namespace fs = std::filesystem;

// Reads what `fd` sends until it closes or `patience` passes; false when it did not close.
bool readToEnd(int fd, std::string& into, std::chrono::milliseconds patience)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready { fd, POLLIN, 0 };
        // Polling in slices of 100 ms lets the loop look at the deadline again while the peer is
        // silent.
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        // An orderly end (0) and an error such as a reset (below 0) both count as closed.
        if (count <= 0)
            return true;
        into.append(buffer, std::size_t(count));
    }
    return false;
}

// The first line `fd` gives within the patience.
std::optional<std::string> firstLine(int fd)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buffer[4096];
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        // The output ended before a whole line came, so there is nothing to return.
        if (count <= 0)
            return std::nullopt;
        text.append(buffer, std::size_t(count));
    }
    if (text.find('\n') == std::string::npos)
        return std::nullopt;
    // Whatever arrived after the line break in the same read is dropped.
    return text.substr(0, text.find('\n'));
}

} // namespace

std::string RawAnswer::header(const std::string& name) const
{
    // The leading line break ties the name to the start of a line, so "Cookie" does not match
    // inside "Set-Cookie". The comparison is case-sensitive.
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    // Skips the line break, the name and ": ", so 14 characters for "Set-Cookie". The value then
    // runs to the next line break.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

int connectTo(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Also -1 when socket() itself failed, since the connect is skipped then.
    return fd;
}

bool closedByServer(int fd)
{
    std::string dropped;
    // The descriptor is left open on our side; closing it remains the caller's job.
    return readToEnd(fd, dropped, kPatience);
}

std::optional<RawAnswer> rawExchange(std::uint16_t port, const std::string& request)
{
    int fd = connectTo(port);
    if (fd < 0)
        return std::nullopt;
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL makes a connection the server has closed an error return here; otherwise
        // SIGPIPE could end the test program. One send may take only part of the request, hence
        // the loop.
        ssize_t count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            break; // refused part way: the answer may be there all the same
        sent += std::size_t(count);
    }
    std::string text;
    // The result is ignored on purpose: if the patience runs out, an answer whose head is complete
    // is still returned, with as much body as came.
    readToEnd(fd, text, kPatience);
    ::close(fd);
    auto headEnd = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/1.") || headEnd == std::string::npos)
        return std::nullopt;
    RawAnswer answer;
    // "HTTP/1.1 " is 9 characters long, so the number starts there and atoi stops at the space
    // after it.
    answer.status = std::atoi(text.c_str() + 9);
    // Keeps the last header's line break, which header() needs to find where that value ends.
    answer.head = text.substr(0, headEnd + 2);
    answer.body = text.substr(headEnd + 4);
    return answer;
}

RunningView::RunningView()
    : m_root("vellora-view-test")
{
    std::string vellora = device::toolPath("vellora").string();
    ChildProcess::Options options;
    options.pipeOutput = true;
    options.nullInput = true;
    // Port 0 lets the system pick a free port; the real one is read from the printed address
    // below.
    auto view = ChildProcess::spawn(vellora,
        { vellora, "--root", (m_root / "device").string(), "--json", "view", "--port", "0" }, options);
    if (!view) {
        m_error = view.error().message;
        return;
    }
    m_view.emplace(std::move(*view));
    auto line = firstLine(m_view->output());
    // No line at all and a line that is not JSON both end up as a value that is not an object, so
    // one test covers them.
    nlohmann::json printed = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    if (!printed.is_object() || !printed.value("url", nlohmann::json()).is_string()) {
        m_error = "the view printed no address";
        return;
    }
    m_address = printed["url"];
    const std::string prefix = "http://127.0.0.1:";
    auto keyAt = m_address.find("/?key=");
    if (!m_address.starts_with(prefix) || keyAt == std::string::npos) {
        m_error = "the view printed " + m_address;
        return;
    }
    m_port = std::uint16_t(std::atoi(m_address.c_str() + prefix.size()));
    m_key = m_address.substr(keyAt + 6);

    // Written out by hand because pageRequest() sends the cookie, which this exchange is only now
    // obtaining.
    auto exchanged = rawExchange(
        m_port, "GET /?key=" + m_key + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    std::string setCookie = exchanged ? exchanged->header("Set-Cookie") : "";
    // Keeps the pair and drops the attributes: "a=b; Path=/" becomes "a=b". Without a semicolon
    // the whole value stays.
    m_cookie = setCookie.substr(0, setCookie.find(';'));
    auto page = rawExchange(m_port, pageRequest("/"));
    // Must match the page's markup to the character, including the order of the attributes.
    const std::string marker = "name=\"vellora-token\" content=\"";
    auto tokenAt = page ? page->body.find(marker) : std::string::npos;
    if (m_cookie.empty() || tokenAt == std::string::npos) {
        m_error = "the key bought no cookie, or the page no token";
        return;
    }
    m_token = page->body.substr(tokenAt + marker.size(), 64);
}

RunningView::~RunningView()
{
    // Empty when the spawn failed. Waiting after the signal makes sure the view has exited before
    // the device is stopped.
    if (m_view) {
        m_view->kill(SIGTERM);
        m_view->wait();
    }
    // Done even when the constructor gave up early. m_root is destroyed only after this body, so
    // the stop still has its folder.
    std::string vellora = device::toolPath("vellora").string();
    ChildProcess::run(vellora, { vellora, "--root", (m_root / "device").string(), "device", "stop" });
}

std::string RunningView::pageRequest(const std::string& path, const std::string& more) const
{
    // `more` must be whole header lines, each ending in "\r\n", because the Connection header
    // follows it directly.
    return "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + m_cookie + "\r\n" + more
        + "Connection: close\r\n\r\n";
}

std::string RunningView::actionRequest(const std::string& path, const std::string& more) const
{
    // The head ends with the blank line, so the caller appends the body straight after it, as long
    // as the length given in `more`.
    return "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() + "\r\nCookie: "
        + m_cookie + "\r\nX-Vellora-Token: " + m_token + "\r\n" + more + "Connection: close\r\n\r\n";
}

long RunningView::statusField(const char* name) const
{
    // Without a view pid() is -1, no such file opens, and the answer is -1.
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The name is passed with its colon. For "VmRSS:   5120 kB" atol skips the blanks and
        // stops before the unit, giving 5120.
        if (line.starts_with(name))
            return std::atol(line.c_str() + std::strlen(name));
    }
    return -1;
}

long RunningView::residentKiB() const
{
    return statusField("VmRSS:");
}

long RunningView::peakKiB() const
{
    return statusField("VmHWM:");
}

} // namespace vellora::test
