#pragma once

// The HTTP side of `vellora view`: the page, its state and its actions, on 127.0.0.1 only,
// for the person who started it only.
//
//   GET  /?key=KEY            the address the verb prints: sets the view's cookie and sends
//                             the browser on to /, the key gone from its address bar
//   GET  /                    the page (with the token its actions carry)
//   GET  /view/FILE           the page's scripts and style
//   GET  /icons/NAME.png      the menu images of the bundle installed on the device
//   GET  /api/state           the device's state (JSON)
//   GET  /api/events          the same, pushed as server-sent events on each change
//   GET  /api/blob/SHA256     an image or attachment the screen shows
//   GET  /frame/mail          the open mail's HTML body   } shown only in sandboxed frames:
//   GET  /frame/note/ID       a note's HTML content       } no scripts, no forms, images
//                                                           from the view only
//   GET  /picture/web/DIGEST?key=KEY   a picture the open mail's body names, by its
//                             address's SHA-256: the bytes the share fetched (fetched
//                             again, and shown only when they are the same)
//   POST /api/tap/post|cancel|send, /api/home, /api/lock, /api/unlock, /api/rotate/N,
//        /api/settings {key, value}, /api/share/SERVICE, /api/sample/NAME
//
// 127.0.0.1 does not tell which user connects: every request but the key's must carry the
// cookie (HttpOnly, SameSite=Strict), and nothing hands out the key or the cookie to a
// request that has neither; another user, who never saw the printed address, gets 403
// everywhere. Every request must name the server's own address as its Host
// ("127.0.0.1:PORT") and, when it has one, as its Origin: a page of another site, or one
// reached under another name (DNS rebinding), gets 403. Every POST must carry the token in
// X-Vellora-Token. A sandboxed frame's requests carry no cookie, and name their Origin
// "null": the pictures of a mail's body carry a key of their own instead, which only the
// frame's document (served with the cookie) holds. The sample site the front app shows is served apart, by a
// server of its own (it holds nothing of the person's).
//
// Threads: requests are answered on the HTTP server's one polling thread, which never
// waits: the person's hands run on a worker, a share on a worker of its own (it may wait
// on pictures), pictures asked of springboard on a third, the mail's pictures fetched again
// on a fourth; an event stream waits between
// events holding no thread.

#include "tools/common/LoopbackHttpDaemon.h"
#include "tools/vellora/ViewDevice.h"
#include "tools/vellora/ViewWorker.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace vellora::cli {

class ViewServer {
public:
    ViewServer();
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Listens on 127.0.0.1:`port` (0: a free port); false with `problem` when it cannot.
    bool bind(int port, std::string& problem);
    int port() const { return m_http.port(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // The one address that opens the view: it carries the key.
    std::string address() const { return origin() + "/?key=" + m_key; }

    // Serves `device`, the sample site at `sampleOrigin` framed in the page, until stop().
    void start(ViewDevice& device, const std::filesystem::path& pageFolder, const std::string& sampleOrigin);
    void stop();

private:
    using Request = LoopbackHttpDaemon::Request;
    using Reply = LoopbackHttpDaemon::Reply;
    using Answer = LoopbackHttpDaemon::Answer;

    void answer(const Request& request, const Reply& reply);
    std::optional<Answer> refusalOf(const Request& request) const;
    Answer exchangeKey(const Request& request) const;
    void route(const Request& request, const Reply& reply);
    void webPicture(const Request& request, const Reply& reply);
    std::optional<Answer> page(const Request& request) const;
    std::optional<Answer> state(const Request& request);
    bool act(const Request& request, const Reply& reply);
    void sendLater(ViewWorker& worker, const Reply& reply, std::function<Answer()> work);
    void finish(Answer& answer) const;

    // The state as an event, made once for each generation.
    LoopbackHttpDaemon::Bytes eventOf(const ViewDevice::Snapshot& snapshot);
    void pulse();

    LoopbackHttpDaemon m_http;
    ViewDevice& device() const { return *m_device.load(); }

    std::atomic<ViewDevice*> m_device { nullptr }; // set once the view is ready
    std::string m_key; // in the printed address
    std::string m_session; // in the cookie
    std::string m_cookieName;
    std::string m_token; // in the page, for its actions
    std::string m_pictureKey; // in the mail frame's picture addresses
    std::string m_sampleOrigin;
    std::map<std::string, std::string> m_pageFiles; // name -> contents

    std::unique_ptr<ViewWorker> m_hands;
    std::unique_ptr<ViewWorker> m_shares;
    std::unique_ptr<ViewWorker> m_pictures;
    std::unique_ptr<ViewWorker> m_webPictures;

    std::mutex m_eventMutex;
    std::uint64_t m_eventGeneration = 0;
    LoopbackHttpDaemon::Bytes m_event;

    std::atomic<bool> m_stopping { false };
    std::thread m_pulse;
};

} // namespace vellora::cli
