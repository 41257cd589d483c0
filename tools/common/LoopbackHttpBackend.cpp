#include "tools/common/LoopbackHttpBackend.h"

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

using Request = LoopbackHttpServer::Request;
using Response = LoopbackHttpServer::Response;

class HttplibBackend final : public LoopbackHttpBackend {
public:
    explicit HttplibBackend(std::map<std::string, Response> routes)
        : routes(std::move(routes))
    {
        server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        server.set_keep_alive_max_count(1000);
        server.set_tcp_nodelay(true); // a response is headers then body: no waiting for the ACK between them
        server.set_pre_routing_handler(
            [this](const httplib::Request& in, httplib::Response& out) { return answer(in, out); });
        int bound = server.bind_to_any_port("127.0.0.1");
        if (bound <= 0)
            return;
        m_port = std::uint16_t(bound);
        thread = std::thread([this] { server.listen_after_bind(); });
        // stop() does nothing to a server not yet running: the destructor must find it running.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~HttplibBackend() override
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        server.stop();
        if (m_port != 0)
            shutDownConnectionsOn(m_port);
        if (thread.joinable())
            thread.join();
    }

    std::uint16_t port() const override { return m_port; }

    void serve(const std::string& path, Response response) override
    {
        std::lock_guard lock(mutex);
        routes[path] = std::move(response);
    }

    void stall(const std::string& path) override
    {
        std::lock_guard lock(mutex);
        stalled.insert(path);
    }

    std::vector<Request> recorded() const override
    {
        std::lock_guard lock(mutex);
        return requests;
    }

    int connectionCount() const override
    {
        std::lock_guard lock(mutex);
        return int(clientPorts.size());
    }

private:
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

    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, Response> routes;
    std::set<std::string> stalled;
    std::vector<Request> requests;
    std::set<int> clientPorts; // a connection is known by its client's port
    std::uint16_t m_port = 0;
};

} // namespace

extern "C" LoopbackHttpBackend* vellora_startLoopbackHttpBackend(std::map<std::string, Response>* routes)
{
    auto backend = std::make_unique<HttplibBackend>(std::move(*routes));
    return backend->port() != 0 ? backend.release() : nullptr;
}

} // namespace vellora
