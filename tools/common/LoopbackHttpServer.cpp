#include "tools/common/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vellora {

namespace {

// Enough threads for a few stalled requests beside the ones being answered.
constexpr std::size_t kThreads = 8;

std::string lowercase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Shuts down the connections this process accepted on `port`. A connection kept alive
// is otherwise held by its thread until the keep-alive time-out (seconds), whatever the
// server's stop; shut down, its thread sees the end at once and closes it.
void shutDownConnectionsOn(std::uint16_t port)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local {}, peer {};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0
            && local.sin_family == AF_INET && ntohs(local.sin_port) == port
            && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

struct LoopbackHttpServer::State {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, Response> routes;
    std::set<std::string> stalled;
    std::vector<Request> requests;
    std::set<int> clientPorts; // a connection is known by its client's port

    // Records the request and answers it as its route says.
    httplib::Server::HandlerResponse answer(const httplib::Request& in, httplib::Response& out)
    {
        Request request { in.method, in.target.substr(0, in.target.find('?')), {}, 404 };
        for (const auto& [name, value] : in.headers)
            request.headers[lowercase(name)] = value;
        std::unique_lock lock(mutex);
        clientPorts.insert(in.remote_port);
        if (stalled.contains(request.path)) {
            request.status = 0;
            requests.push_back(std::move(request));
            wake.wait(lock, [&] { return stopping; });
            out.status = 503;
            out.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        auto route = routes.find(request.path);
        Response response = route != routes.end() ? route->second : Response { 404, "text/plain", "not found\n" };
        request.status = response.status;
        requests.push_back(std::move(request));
        if (wake.wait_for(lock, response.delay, [&] { return stopping; }))
            return httplib::Server::HandlerResponse::Handled;
        lock.unlock();

        out.status = response.status;
        if (response.closeDelimited) {
            // The whole body at once, then a provider's failure: the server closes the
            // connection, which ends the body.
            out.set_header("Connection", "close");
            out.set_content_provider(response.contentType,
                [body = std::move(response.body)](std::size_t, httplib::DataSink& sink) {
                    sink.write(body.data(), body.size());
                    return false;
                });
        } else {
            out.set_content(std::move(response.body), response.contentType.c_str());
        }
        return httplib::Server::HandlerResponse::Handled;
    }
};

LoopbackHttpServer::LoopbackHttpServer()
    : LoopbackHttpServer(std::map<std::string, Response> {})
{
}

LoopbackHttpServer::LoopbackHttpServer(std::map<std::string, Response> routes)
    : m_state(std::make_unique<State>())
{
    State& state = *m_state;
    state.routes = std::move(routes);
    state.server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    state.server.set_keep_alive_max_count(1000);
    state.server.set_pre_routing_handler(
        [&state](const httplib::Request& in, httplib::Response& out) { return state.answer(in, out); });
    int port = state.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        m_error = "cannot listen on 127.0.0.1";
        return;
    }
    m_port = std::uint16_t(port);
    state.thread = std::thread([&state] { state.server.listen_after_bind(); });
    // stop() does nothing to a server not yet running: the destructor must find it running.
    while (!state.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    m_state->server.stop();
    if (m_port != 0)
        shutDownConnectionsOn(m_port);
    if (m_state->thread.joinable())
        m_state->thread.join();
}

void LoopbackHttpServer::serve(const std::string& path, Response response)
{
    std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = std::move(response);
}

void LoopbackHttpServer::stall(const std::string& path)
{
    std::lock_guard lock(m_state->mutex);
    m_state->stalled.insert(path);
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

int LoopbackHttpServer::connectionCount() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->clientPorts.size());
}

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

} // namespace vellora
