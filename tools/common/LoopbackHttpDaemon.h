#pragma once

// The project's one HTTP/1.1 server, on 127.0.0.1, over GNU libmicrohttpd: the view's, the
// demo's site and the tests' sites. Built for clients that mean harm, every one of them
// local: whatever a client sends or leaves unsent costs it a bounded share of the server.
//
//   - one polling thread (epoll) serves every connection; a request whose answer waits
//     (a verb run on a worker, a delayed or stalled fixture, an event stream between two
//     events) is suspended and holds no thread;
//   - open connections are bounded in all and per local user (the owner of the client's
//     socket, from /proc/net/tcp: every loopback client has the same address);
//   - a request's line and headers are bounded in bytes (the connection's memory) and in
//     lines; its body, sized or chunked, in bytes; the whole request in time, from its
//     first byte to its last (a byte a second does not keep a connection), and a silent
//     connection in time;
//   - no Range is answered: every answer is whole (libmicrohttpd leaves ranges to the
//     application, and none is wanted here).
//
// Threads: the handler runs on the polling thread and must not block; it answers through
// its Reply at once or later, from any thread. wakeStreams() is callable from any thread.
// stop() answers every request still waiting 503 and joins the threads. The server lives
// in the library that uses it (VelloraHttp.so, VelloraView.so): only a process that
// serves maps libmicrohttpd.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace vellora {

class LoopbackHttpDaemon {
public:
    struct Limits {
        unsigned connections = 256; // open at once, in all
        unsigned connectionsPerUser = 128; // open at once by the processes of one user
        std::size_t requestHeadBytes = 32 * 1024; // request line and headers (the connection's memory)
        unsigned headerLines = 64;
        std::size_t bodyBytes = 64 * 1024;
        // From a request's first byte (a connection kept alive: from the end of the last
        // answer) until its body is whole.
        std::chrono::seconds requestTime { 15 };
        std::chrono::seconds idleTime { 30 }; // a connection with nothing sent either way
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;
    // A body, shared: every answer of one document holds the one copy.
    using Bytes = std::shared_ptr<const std::string>;
    static Bytes bytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

    // An answer without a known end (server-sent events): the polling thread asks next()
    // for more whenever the last bytes are out.
    class Stream {
    public:
        virtual ~Stream() = default;
        // The next bytes; null when there are none yet (the connection then waits, holding
        // no thread, until wakeStreams()); `ended` set to end the answer.
        virtual Bytes next(bool& ended) = 0;
    };

    struct Answer {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        Bytes body;
        Headers headers;
        // Without Content-Length or chunks: the end of the body is the connection's close.
        bool closeDelimited = false;
        std::shared_ptr<Stream> stream; // sent instead of `body`, chunked
    };

    struct Request {
        std::string method;
        std::string path; // as sent, before any query, not decoded ("/a%5B1%5D.png")
        Headers headers; // as sent
        Headers query; // as sent, not decoded
        Headers cookies;
        std::string body;
        std::uint16_t clientPort = 0;

        // The first value of the name, compared without case for headers; "" when absent.
        std::string header(std::string_view name) const;
        bool hasHeader(std::string_view name) const;
        std::string queryValue(std::string_view name) const;
        std::string cookie(std::string_view name) const;
    };

    // How a request is answered, once: at once or later, from any thread. A reply the
    // server stops before is answered 503, and a later send() does nothing.
    class Reply {
    public:
        void send(Answer answer) const;
        // Sends `answer` once `delay` has passed (the server's own timer: no thread waits).
        void sendAfter(std::chrono::milliseconds delay, Answer answer) const;

        struct State;
        explicit Reply(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }

    private:
        std::shared_ptr<State> m_state;
    };

    using Handler = std::function<void(const Request&, const Reply&)>;

    LoopbackHttpDaemon();
    ~LoopbackHttpDaemon();
    LoopbackHttpDaemon(const LoopbackHttpDaemon&) = delete;
    LoopbackHttpDaemon& operator=(const LoopbackHttpDaemon&) = delete;

    // Listens on 127.0.0.1:`port` (0: a port the system picks) and serves with `handler`;
    // false with `problem` when it cannot.
    bool start(std::uint16_t port, const Limits& limits, Handler handler, std::string& problem);
    void stop();
    std::uint16_t port() const { return m_port; }

    // Every stream waiting for bytes is asked again.
    void wakeStreams();

    // The connections open now.
    unsigned openConnections() const;

    class Core;

private:
    std::unique_ptr<Core> m_core;
    std::uint16_t m_port = 0;
};

// The user owning the loopback client socket at `clientPort` connected to `serverPort`
// (from /proc/net/tcp), when it is found.
std::optional<unsigned> loopbackClientUser(std::uint16_t clientPort, std::uint16_t serverPort);

} // namespace vellora
