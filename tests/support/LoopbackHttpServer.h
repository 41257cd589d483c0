#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests, on a thread of its own. It serves the
// bodies it is given by path, answers 404 for any other path, keeps connections alive
// between requests, and can be told to stall a path forever (accept the request, never
// answer) to test time-outs. It records the requests it saw. The destructor stops it and
// joins its thread; nothing is left running.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellora::test {

class LoopbackHttpServer {
public:
    struct Response {
        int status = 200;
        std::string contentType = "application/octet-stream";
        std::string body;
        // Sent without Content-Length, the end of the body marked by closing the connection.
        bool closeDelimited = false;
    };
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lower case
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Set the routes before the first request.
    void serve(const std::string& path, Response response);
    void stall(const std::string& path);

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;

    std::vector<Request> requests() const;
    // Connections accepted so far.
    int connectionCount() const { return m_connections.load(); }

    // A loopback port nobody listens on (bound once, then closed).
    static std::uint16_t closedPort();

private:
    void acceptLoop();
    void serveConnection(int fd);

    int m_listenFd = -1;
    int m_wakePipe[2] = { -1, -1 };
    std::uint16_t m_port = 0;
    std::atomic<int> m_connections { 0 };
    mutable std::mutex m_mutex;
    std::map<std::string, Response> m_routes;
    std::vector<std::string> m_stalled;
    std::vector<Request> m_requests;
    std::vector<std::thread> m_connectionThreads;
    std::thread m_acceptThread;
};

} // namespace vellora::test
