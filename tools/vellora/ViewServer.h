#pragma once

// The HTTP side of `vellora view`: the page, its state and its actions, on 127.0.0.1 only.
//
//   GET  /                    the page (with the token its actions carry)
//   GET  /view/FILE           the page's scripts and style
//   GET  /icons/NAME.png      the menu images of the bundle installed on the device
//   GET  /harbour/...         the sample site the front app shows
//   GET  /api/state           the device's state (JSON)
//   GET  /api/events          the same, pushed as server-sent events on each change
//   GET  /api/blob/SHA256     an image or attachment the screen shows
//   GET  /frame/mail          the open mail's HTML body   } shown only in sandboxed frames:
//   GET  /frame/note/ID       a note's HTML content       } no scripts, no forms, images
//                                                           from the view only
//   POST /api/tap/post|cancel|send, /api/home, /api/lock, /api/unlock, /api/rotate/N,
//        /api/settings {key, value}, /api/share/SERVICE, /api/sample/NAME
//
// Every request must name the server's own address as its Host ("127.0.0.1:PORT") and,
// when it has one, as its Origin: a page of another site, or one reached under another
// name (DNS rebinding), gets 403. Every POST must carry the token in X-Vellora-Token.

#include "tools/vellora/ViewDevice.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace vellora::cli {

class ViewServer {
public:
    ViewServer();
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port); false with `problem` when it cannot.
    bool bind(int port, std::string& problem);
    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Serves `device` on a thread of its own until stop().
    void start(ViewDevice& device, const std::filesystem::path& pageFolder,
        const std::filesystem::path& sampleFolder);
    void stop();

private:
    void route();

    std::unique_ptr<httplib::Server> m_http;
    ViewDevice* m_device = nullptr;
    int m_port = 0;
    std::string m_token;
    std::map<std::string, std::string> m_pageFiles; // name -> contents
    std::filesystem::path m_sampleFolder;
    std::atomic<bool> m_stopping { false };
    std::unique_ptr<std::thread> m_thread;
};

} // namespace vellora::cli
