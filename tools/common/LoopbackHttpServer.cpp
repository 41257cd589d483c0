/*
 * Forwards calls to a backend living in a separately opened library, so the HTTP server is loaded
 * only once a program constructs one. The constructor ends either with a backend and its port, or
 * with an error text and port 0. In that second state setters do nothing and queries return empty
 * results.
 */
#include "tools/common/LoopbackHttpServer.h"

#include "platform/foundation/internal/LazyLibrary.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/LoopbackHttpBackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellora {

LoopbackHttpServer::LoopbackHttpServer()
    : LoopbackHttpServer(std::map<std::string, Response> {})
{
}

LoopbackHttpServer::LoopbackHttpServer(std::map<std::string, Response> routes)
{
    // Static, so every server of the process shares one library handle.
    static foundation::LazyLibrary s_library((device::libraryDirectory() / "VelloraHttp.so").string());
    decltype(&vellora_startLoopbackHttpBackend) start = nullptr;
    if (!s_library.resolve(start, "vellora_startLoopbackHttpBackend")) {
        m_error = "cannot load the HTTP server: " + s_library.error();
        return;
    }
    m_backend.reset(start(&routes));
    if (!m_backend) {
        m_error = "cannot listen on 127.0.0.1";
        return;
    }
    m_port = m_backend->port();
}

// Defaulted here because the header only declares LoopbackHttpBackend, and unique_ptr needs the
// complete type to delete it.
LoopbackHttpServer::~LoopbackHttpServer() = default;

void LoopbackHttpServer::serve(const std::string& path, Response response)
{
    if (m_backend)
        m_backend->serve(path, std::move(response));
}

void LoopbackHttpServer::stall(const std::string& path)
{
    if (m_backend)
        m_backend->stall(path);
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    return m_backend ? m_backend->recorded() : std::vector<Request> {};
}

int LoopbackHttpServer::connectionCount() const
{
    return m_backend ? m_backend->connectionCount() : 0;
}

std::uint16_t LoopbackHttpServer::closedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, so the system picks a free one, which getsockname reads
    // back. Without listen() the socket accepts no connection; if any step fails, the result stays
    // 0.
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
