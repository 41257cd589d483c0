/*
 * Answers HTTP requests on loopback from a table of fixed responses, and keeps a record of what
 * was asked. The entry point builds a backend from the routes, which starts its daemon on a port
 * the system picks. The daemon then calls answer() for a request, while the owner may change
 * routes, stall paths or read the record from another thread; one mutex guards those tables.
 */
#include "tools/common/LoopbackHttpBackend.h"

#include "tools/common/LoopbackHttpDaemon.h"

#include <cctype>
#include <mutex>
#include <set>

namespace vellora {

namespace {

std::string lowercase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

using Request = LoopbackHttpServer::Request;
using Response = LoopbackHttpServer::Response;

class DaemonBackend final : public LoopbackHttpBackend {
public:
    // The daemon may call answer() before this constructor returns; it starts in the body, once
    // the tables are initialised. The error text is dropped, since the entry point tells a failed
    // start by port() being 0.
    explicit DaemonBackend(std::map<std::string, Response> routes)
        : routes(std::move(routes))
    {
        std::string problem;
        daemon.start(
            0, {}, [this](const auto& in, const auto& reply) { answer(in, reply); }, problem);
    }

    std::uint16_t port() const override { return daemon.port(); }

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

    // Counts distinct client ports among requests that reached answer(): two requests kept alive
    // on port 50000 count as 1, and a connection that sent no request is not counted.
    int connectionCount() const override
    {
        std::lock_guard lock(mutex);
        return int(clientPorts.size());
    }

private:
    // Records the request and answers it as its route says; a stalled one is left for the
    // server's stop to answer.
    void answer(const LoopbackHttpDaemon::Request& in, const LoopbackHttpDaemon::Reply& reply)
    {
        Request request { in.method, in.path, {}, 404 };
        // A header sent twice keeps its last value, as names differing only in case share one key.
        for (const auto& [name, value] : in.headers)
            request.headers[lowercase(name)] = value;
        std::unique_lock lock(mutex);
        clientPorts.insert(in.clientPort);
        // Looked up before the routes, so a path that is both served and stalled stays stalled,
        // recorded with status 0.
        if (stalled.contains(request.path)) {
            request.status = 0;
            requests.push_back(std::move(request));
            return;
        }
        auto route = routes.find(request.path);
        Response response
            = route != routes.end() ? route->second : Response { 404, "text/plain", "not found\n" };
        request.status = response.status;
        // Recorded before the answer goes out, so that a client holding its answer finds its
        // request in recorded().
        requests.push_back(std::move(request));
        lock.unlock();

        LoopbackHttpDaemon::Answer answer;
        answer.status = response.status;
        answer.contentType = response.contentType;
        answer.body = LoopbackHttpDaemon::bytes(std::move(response.body));
        answer.closeDelimited = response.closeDelimited;
        answer.headers.assign(response.headers.begin(), response.headers.end());
        if (response.delay.count() > 0)
            reply.sendAfter(response.delay, std::move(answer));
        else
            reply.send(std::move(answer));
    }

    LoopbackHttpDaemon daemon;
    mutable std::mutex mutex;
    std::map<std::string, Response> routes;
    std::set<std::string> stalled;
    std::vector<Request> requests;
    std::set<int> clientPorts; // a connection is known by its client's port
};

} // namespace

extern "C" LoopbackHttpBackend* vellora_startLoopbackHttpBackend(std::map<std::string, Response>* routes)
{
    // Empties the caller's map. On success the caller owns the returned object and must delete it.
    auto backend = std::make_unique<DaemonBackend>(std::move(*routes));
    return backend->port() != 0 ? backend.release() : nullptr;
}

} // namespace vellora
