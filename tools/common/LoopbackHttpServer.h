#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (LoopbackHttpDaemon, libmicrohttpd), for the demo's web site and the
// tests' pages and images. It listens on a port the system picks, serves the bodies it is
// given by path (the path as sent, before any query), answers 404 for any other path and
// keeps connections alive between requests. It records every request it receives, in the
// order they came.
//
// The faults a test needs are handlers of their own: a path can be answered late, stall
// (its request is taken and never answered, until the server stops), or be answered
// without a Content-Length, its body ended by closing the connection.
//
// Routes are set before the first request. Requests are answered on the server's own
// thread; a late or stalled one waits without holding it. The destructor answers every
// stalled request 503, stops the server and joins its threads, so nothing of it is left
// running. The server proper lives in a library of its
// own, opened when the first server starts (LoopbackHttpBackend.h).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellora {

class LoopbackHttpServer {
public:
    struct Response {
        int status = 200;
        std::string contentType = "application/octet-stream";
        std::string body;
        // Sent without Content-Length, the end of the body marked by closing the connection.
        bool closeDelimited = false;
        // How long the server waits before it answers.
        std::chrono::milliseconds delay { 0 };
        // Sent besides Content-Type (a Content-Security-Policy, say).
        std::map<std::string, std::string> headers {};
    };
    struct Request {
        std::string method;
        std::string path; // as sent, query excluded ("/a%5B1%5D.png")
        std::map<std::string, std::string> headers {}; // names in lower case
        int status = 0; // what it was answered with; 0 for a stalled one
    };

    LoopbackHttpServer();
    explicit LoopbackHttpServer(std::map<std::string, Response> routes);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    void serve(const std::string& path, Response response);
    void stall(const std::string& path);

    // False when no port could be had; the error says why.
    bool listening() const { return m_port != 0; }
    const std::string& error() const { return m_error; }
    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;

    std::vector<Request> requests() const;
    // The client connections requests came on so far.
    int connectionCount() const;

    // A loopback port nobody listens on (bound once, then closed).
    static std::uint16_t closedPort();

private:
    std::unique_ptr<class LoopbackHttpBackend> m_backend;
    std::uint16_t m_port = 0;
    std::string m_error;
};

} // namespace vellora
