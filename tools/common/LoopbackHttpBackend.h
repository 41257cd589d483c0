#pragma once

// What answers for a LoopbackHttpServer: LoopbackHttpDaemon over libmicrohttpd, in a
// library of its own (lib/VelloraHttp.so, LoopbackHttpBackend.cpp) that the first server
// to start opens. A tool that never serves never maps libmicrohttpd nor the TLS library
// it is built with.

#include "tools/common/LoopbackHttpServer.h"

namespace vellora {

class LoopbackHttpBackend {
public:
    virtual ~LoopbackHttpBackend() = default;
    virtual std::uint16_t port() const = 0;
    virtual void serve(const std::string& path, LoopbackHttpServer::Response response) = 0;
    virtual void stall(const std::string& path) = 0;
    virtual std::vector<LoopbackHttpServer::Request> recorded() const = 0;
    virtual int connectionCount() const = 0;
};

// The library's one entry point: a server listening on 127.0.0.1 with `routes`, or null
// when it has no port.
extern "C" LoopbackHttpBackend* vellora_startLoopbackHttpBackend(
    std::map<std::string, LoopbackHttpServer::Response>* routes);

} // namespace vellora
