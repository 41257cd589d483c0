#pragma once

// A running `vellora view` of this build on a device root of its own, for the view's tests
// and its benchmark: the address it printed (with its key), the cookie the key buys, the
// page's token, the view process's memory from /proc; and a raw HTTP exchange on a
// connection of its own, to send what no well-behaved client would. The destructor stops
// the view and the device.

#include "tools/common/ChildProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vellora::test {

struct RawAnswer {
    int status = 0;
    std::string head; // the status line and headers
    std::string body;
    // The value of the first header `name` (as the server spells it), "" when absent.
    std::string header(const std::string& name) const;
};

// Sends `request` as it is on a new connection to 127.0.0.1:`port` and reads the answer to
// its end (the connection's close; send "Connection: close"); nullopt when the server
// closed without an answer or none came within the patience.
std::optional<RawAnswer> rawExchange(std::uint16_t port, const std::string& request);
// A connection to 127.0.0.1:`port`, or -1.
int connectTo(std::uint16_t port);
// Waits, within the patience, until the server closes `fd` (reading and dropping what it
// sends); false when it is still open.
bool closedByServer(int fd);

class RunningView {
public:
    RunningView();
    ~RunningView();
    RunningView(const RunningView&) = delete;
    RunningView& operator=(const RunningView&) = delete;

    // Empty when the view runs; else why not.
    const std::string& error() const { return m_error; }
    const std::filesystem::path& root() const { return m_root.path(); }
    pid_t pid() const { return m_view ? m_view->pid() : -1; }

    const std::string& address() const { return m_address; } // as printed
    const std::string& key() const { return m_key; }
    std::uint16_t port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string origin() const { return "http://" + host(); }
    // "name=value", as a Cookie header carries it; the page's token.
    const std::string& cookie() const { return m_cookie; }
    const std::string& token() const { return m_token; }

    // A GET of `path` as the person's page makes it (Host, cookie; Connection: close).
    std::string pageRequest(const std::string& path, const std::string& more = {}) const;
    // A POST of `path` as the page makes it (Host, Origin, cookie, token), its head ending
    // in `more` (with Content-Length or Transfer-Encoding); the body is the caller's.
    std::string actionRequest(
        const std::string& path, const std::string& more = "Content-Length: 0\r\n") const;
    // The view process's memory, KiB: resident now (VmRSS), its peak (VmHWM).
    long residentKiB() const;
    long peakKiB() const;

private:
    long statusField(const char* name) const;

    TemporaryFolder m_root;
    std::optional<ChildProcess> m_view;
    std::string m_error;
    std::string m_address;
    std::string m_key;
    std::uint16_t m_port = 0;
    std::string m_cookie;
    std::string m_token;
};

} // namespace vellora::test
