#pragma once

// The web server of `vellora demo`: a small HTTP/1.1 server on 127.0.0.1, on a free port,
// serving a fixed set of files from memory to the device's app while it fetches a page's
// images. GET and HEAD only; every response closes its connection. One thread accepts and
// answers, one connection at a time (the app fetches one image after another); a client
// that stalls is dropped after two seconds. The destructor stops the thread and closes
// every socket.

#include "platform/foundation/ErrorOr.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellora::cli {

class DemoHttpServer {
public:
    struct File {
        std::string contentType;
        std::string body;
    };

    // Listens on 127.0.0.1 (port chosen by the system) and serves `files` by path ("/a/b.png").
    static foundation::ErrorOr<std::unique_ptr<DemoHttpServer>> start(std::map<std::string, File> files);
    ~DemoHttpServer();
    DemoHttpServer(const DemoHttpServer&) = delete;
    DemoHttpServer& operator=(const DemoHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    // The paths asked for so far, in order, each with the status it got ("200 /a.png").
    std::vector<std::string> requests() const;

private:
    DemoHttpServer(
        int listenFd, int wakeRead, int wakeWrite, std::uint16_t port, std::map<std::string, File> files);
    void run();
    void answer(int fd);

    int m_listenFd;
    int m_wakeRead;
    int m_wakeWrite;
    std::uint16_t m_port;
    const std::map<std::string, File> m_files;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace vellora::cli
