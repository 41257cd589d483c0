/*
 * Answers the browser view over HTTP on the loopback address. A request first passes the
 * pre-routing checks of caller, host, origin and token; its handler then reads the device's latest
 * snapshot, a file or a springboard blob, or has the device run a verb, and the post-routing step
 * adds headers the handler left unset. bind() has to come first, since the routes are built around
 * the port it gets, then start(), which serves on a thread of its own until stop(). The token is
 * made once with the object, put into the page as it is served and asked back with each POST.
 */
#include "tools/vellora/ViewServer.h"

#include "platform/device/DeviceRoot.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/PlistJSON.h"
#include "tools/vellora/Verb.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/random.h>
#include <fstream>
#include <httplib.h>
#include <regex>
#include <sstream>
#include <thread>

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page itself: its own scripts, style, images and connections, nothing else; never
// framed by another page.
constexpr const char* kPagePolicy
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
      "connect-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr std::chrono::seconds kEventsKeepAlive { 15 };
constexpr const char* kBundle = "/Library/ActionMenu/Plugins/Vellora.bundle";

// HTML of a request (a mail body, a note, a sample page): no scripts, no forms, no
// plug-ins, no loads but images from the view itself; a frame of the view only.
std::string framePolicy(const std::string& origin)
{
    // Inline styles are let in because frameDocument() adds a style element of its own. The bare
    // sandbox gives the document an opaque origin and keeps its scripts off.
    return "default-src 'none'; img-src " + origin
        + "; style-src 'unsafe-inline'; sandbox; base-uri 'none'; "
          "form-action 'none'; frame-ancestors "
        + origin;
}

// 256 random bits, as 64 hex digits (their digest: as random, and already spelled so).
std::string randomToken()
{
    std::uint8_t bytes[32] = {};
    // getrandom may give fewer bytes than asked, or be interrupted by a signal, so the loop goes
    // on from what it has until all 32 are filled.
    for (std::size_t got = 0; got < sizeof bytes;) {
        ssize_t count = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (count > 0)
            got += std::size_t(count);
        else if (errno != EINTR)
            std::abort(); // no randomness at all: better no view than a guessable token
    }
    return foundation::sha256Hex(bytes);
}

bool sameSecret(const std::string& given, const std::string& secret)
{
    if (given.size() != secret.size())
        return false;
    // Differences are gathered with OR and looked at only after the last character, so the time
    // taken does not tell where the first one was. An unequal pair, such as 'a' ^ 'b' = 3, sets
    // bits that no later pair can clear.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

std::optional<std::string> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string contentTypeOf(const std::string& name)
{
    if (name.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (name.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (name.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (name.ends_with(".png"))
        return "image/png";
    return "application/octet-stream";
}

std::string imageTypeOf(const std::string& bytes)
{
    // A blob is asked for by digest and has no file name, so its first bytes decide. Input too
    // short for a signature fails starts_with() and falls to the last line.
    if (bytes.starts_with("\x89PNG"))
        return "image/png";
    if (bytes.starts_with("\xFF\xD8"))
        return "image/jpeg";
    if (bytes.starts_with("GIF8"))
        return "image/gif";
    return "application/octet-stream";
}

// A frame's document: the HTML as it is, after a head that pins the charset.
std::string frameDocument(const std::string& html)
{
    // The style stands before the HTML, so that rules of equal weight in the HTML itself win. An
    // empty string gives a blank page, which /frame/mail relies on when there is no mail body.
    return "<!DOCTYPE html><meta charset=\"utf-8\">"
           "<style>body{font:15px/1.4 -apple-system,Helvetica,Arial,sans-serif;margin:8px;color:#111;"
           "overflow-wrap:anywhere}img{max-width:100%}</style>\n"
        + html;
}

void answerJson(httplib::Response& response, const json& value, int status = 200)
{
    response.status = status;
    // Text from a verb may hold bytes that are not UTF-8; with replace they become U+FFFD, where
    // the default handler would make dump() throw.
    response.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& why)
{
    response.status = status;
    response.set_content("refused: " + why + "\n", "text/plain; charset=utf-8");
}

// The verb's answer to the person's hand, for the page: its status, its JSON (or text)
// and its one line of complaint.
json answerOfVerb(const ViewDevice::Answer& answer)
{
    // With exceptions off, a failed parse gives a discarded value, and the raw text is sent as a
    // JSON string instead. A verb that fails still travels with HTTP 200; its exit status is
    // inside the object.
    json output = json::parse(answer.output, nullptr, false);
    return { { "status", answer.status }, { "output", output.is_discarded() ? json(answer.output) : output },
        { "error", answer.error } };
}

} // namespace

ViewServer::ViewServer()
    : m_http(std::make_unique<httplib::Server>())
    , m_token(randomToken())
{
}

ViewServer::~ViewServer()
{
    // Destroying a joinable std::thread would terminate the program. After an earlier stop() this
    // finds no thread and does nothing more.
    stop();
}

bool ViewServer::bind(int port, std::string& problem)
{
    // A port another process holds is taken: no sharing it (httplib's default would).
    m_http->set_socket_options([](int socket) {
        // SO_REUSEADDR lets a restarted view take its port again while old connections linger in
        // TIME_WAIT, yet on Linux the bind still fails if another socket listens there.
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Loopback only: the page shows what any web page put in a selection, and drives the
    // phone.
    if (port == 0) {
        m_port = m_http->bind_to_any_port("127.0.0.1");
    } else if (m_http->bind_to_port("127.0.0.1", port)) {
        m_port = port;
    } else {
        m_port = -1;
    }
    if (m_port <= 0) {
        problem = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (is it taken?)";
        return false;
    }
    return true;
}

void ViewServer::start(ViewDevice& device, const fs::path& pageFolder, const fs::path& sampleFolder)
{
    m_device = &device;
    m_sampleFolder = sampleFolder;
    // The files are loaded before the thread starts and the handlers only look them up, so the map
    // needs no lock. A missing file is skipped here and answered with 500 (index.html) or 404 when
    // asked for.
    for (const char* name : { "index.html", "view.css", "dom.js", "phone.js", "apps.js", "view.js" }) {
        if (auto contents = readFile(pageFolder / name))
            m_pageFiles[name] = *contents;
    }
    route();
    // Each open page holds one thread for its events; a few pages and their requests fit.
    m_http->new_task_queue = [] { return new httplib::ThreadPool(24); };
    m_http->set_payload_max_length(kMaxRequestBody);
    m_thread = std::make_unique<std::thread>([this] { m_http->listen_after_bind(); });
}

void ViewServer::stop()
{
    // Set before the join: the /api/events loops look at this flag between waits of at most 500
    // ms, and the listening thread cannot end while one of them still runs.
    m_stopping = true;
    if (m_thread) {
        m_http->stop();
        m_thread->join();
        m_thread.reset();
    }
}

void ViewServer::route()
{
    const std::string host = "127.0.0.1:" + std::to_string(m_port);
    const std::string origin = this->origin();

    m_http->set_pre_routing_handler(
        [this, host, origin](const httplib::Request& request, httplib::Response& response) {
            if (request.remote_addr != "127.0.0.1") {
                refuse(response, 403, "the view answers its own machine only");
                return httplib::Server::HandlerResponse::Handled;
            }
            // The text has to match exactly, so localhost:PORT is refused too, as is a page whose
            // own host name merely resolves to 127.0.0.1. A missing header reads as an empty
            // string and fails as well.
            if (request.get_header_value("Host") != host) {
                refuse(response, 403, "the view answers requests for " + host + " only");
                return httplib::Server::HandlerResponse::Handled;
            }
            bool post = request.method == "POST";
            // The sample page's pictures are asked for from its sandboxed frame, whose origin
            // is none ("null").
            bool framePicture = !post && request.path.starts_with("/harbour/images/")
                && request.get_header_value("Origin") == "null";
            // A GET without an Origin header passes, as when the address is typed in; a POST
            // without one reads as empty and is refused. A GET with Origin null passes only for
            // the sample images.
            if ((request.has_header("Origin") || post) && request.get_header_value("Origin") != origin
                && !framePicture) {
                refuse(response, 403, "the view answers its own page only");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (post && !sameSecret(request.get_header_value("X-Vellora-Token"), m_token)) {
                refuse(response, 403, "an action needs the token of the page");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!post && request.method != "GET" && request.method != "HEAD") {
                refuse(response, 405, "GET or POST only");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    m_http->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        // Set only if missing, because the handler has run by now: a frame's own policy or a
        // blob's long cache life must not be overwritten by the defaults.
        if (!response.has_header("Content-Security-Policy"))
            response.set_header("Content-Security-Policy", kPagePolicy);
        if (!response.has_header("Cache-Control"))
            response.set_header("Cache-Control", "no-store");
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("Referrer-Policy", "no-referrer");
        if (!response.has_header("Cross-Origin-Resource-Policy"))
            response.set_header("Cross-Origin-Resource-Policy", "same-origin");
    });

    // --- The page -----------------------------------------------------------------

    m_http->Get("/", [this](const httplib::Request&, httplib::Response& response) {
        auto page = m_pageFiles.find("index.html");
        if (page == m_pageFiles.end())
            return refuse(response, 500, "the view's page is not installed");
        std::string html = page->second;
        // The placeholder is 9 characters long. It is filled in a copy, so the stored page keeps
        // it for the next request.
        if (auto at = html.find("{{token}}"); at != std::string::npos)
            html.replace(at, 9, m_token);
        response.set_header("X-Frame-Options", "DENY");
        response.set_content(html, "text/html; charset=utf-8");
    });
    m_http->Get(
        "/favicon.ico", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    m_http->Get(
        R"(/view/([a-z]+\.(js|css)))", [this](const httplib::Request& request, httplib::Response& response) {
            // The name is only a key into the files loaded by start(), never a path on disk.
            // index.html does not fit the pattern, so it cannot be fetched here with its
            // placeholder unfilled.
            auto file = m_pageFiles.find(request.matches[1]);
            if (file == m_pageFiles.end())
                return refuse(response, 404, "no such file");
            response.set_content(file->second, contentTypeOf(file->first).c_str());
        });
    m_http->Get(
        R"(/icons/([A-Za-z]+(@2x)?\.png))", [](const httplib::Request& request, httplib::Response& response) {
            auto bytes = readFile(device::DeviceRoot::resolve(kBundle) / std::string(request.matches[1]));
            if (!bytes)
                return refuse(response, 404, "no such image in the bundle");
            response.set_header("Cache-Control", "no-cache");
            response.set_content(*bytes, "image/png");
        });
    m_http->Get(R"(/harbour/([a-z]+\.html|images/[a-z]+\.png))",
        [this, origin](const httplib::Request& request, httplib::Response& response) {
            std::string name = request.matches[1];
            auto bytes = readFile(m_sampleFolder / "harbour" / name);
            if (!bytes)
                return refuse(response, 404, "no such page");
            if (name.ends_with(".html"))
                response.set_header("Content-Security-Policy", framePolicy(origin));
            else // shown in the page's sandboxed frame, whose origin is no origin
                response.set_header("Cross-Origin-Resource-Policy", "cross-origin");
            response.set_content(*bytes, contentTypeOf(name).c_str());
        });

    // --- The state ----------------------------------------------------------------

    m_http->Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(m_device->snapshot().json, "application/json");
    });
    m_http->Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
        // httplib calls the provider again and again for one connection; the shared counter
        // carries the last generation sent from call to call. It starts at 0, so a new page gets
        // the whole state as soon as the generation is 1 or more.
        auto seen = std::make_shared<std::uint64_t>(0);
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream", [this, seen](std::size_t, httplib::DataSink& sink) {
                auto waited = std::chrono::milliseconds(0);
                while (!m_stopping) {
                    // Short waits let the loop notice stop() or a closed connection soon. The
                    // event holds the whole state, so a page at generation 3 that is handed 5 has
                    // lost nothing by missing 4.
                    auto snapshot = m_device->waitForNewer(*seen, std::chrono::milliseconds(500));
                    if (snapshot.generation > *seen) {
                        *seen = snapshot.generation;
                        // A line break would end the data field of an event stream, so this relies
                        // on the JSON being one line.
                        std::string event = "event: state\ndata: " + snapshot.json + "\n\n";
                        return sink.write(event.data(), event.size());
                    }
                    waited += std::chrono::milliseconds(500);
                    if (waited >= kEventsKeepAlive) {
                        // Sent after 30 waits of 500 ms without news, which make the 15 seconds.
                        // The browser ignores a line that starts with a colon, but the traffic
                        // keeps the connection in use.
                        static const std::string ping = ": still here\n\n";
                        return sink.write(ping.data(), ping.size());
                    }
                    if (!sink.is_writable())
                        return false;
                }
                sink.done();
                return true;
            });
    });
    m_http->Get(
        R"(/api/blob/([0-9a-f]{64}))", [](const httplib::Request& request, httplib::Response& response) {
            auto reply = device::sendControlCommand("springboard", "screen-blob", { request.matches[1] }, 5);
            if (!reply || !reply->ok)
                return refuse(response, 404, reply ? reply->error : reply.error().message);
            std::string bytes(reply->data.begin(), reply->data.end());
            // Named by its digest: the same address is always the same picture.
            response.set_header("Cache-Control", "private, max-age=86400, immutable");
            response.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
            response.set_content(bytes, imageTypeOf(bytes).c_str());
        });
    m_http->Get("/frame/mail", [this, origin](const httplib::Request&, httplib::Response& response) {
        json screen = m_device->snapshot().state.value("screen", json());
        // A state without a screen, a composer or a text htmlBody ends as an empty frame with
        // status 200, not as an error.
        json composer = screen.is_object() ? screen.value("composer", json()) : json();
        std::string html;
        if (composer.is_object() && composer.value("htmlBody", json()).is_string())
            html = composer["htmlBody"].get<std::string>();
        response.set_header("Content-Security-Policy", framePolicy(origin));
        response.set_content(frameDocument(html), "text/html; charset=utf-8");
    });
    m_http->Get(R"(/frame/note/(\d{1,18}))",
        [this, origin](const httplib::Request& request, httplib::Response& response) {
            json notes = m_device->snapshot().state.value("notes", json::array());
            std::string wanted = request.matches[1];
            for (const auto& note : notes) {
                // Compared as text: the id 7 dumps as 7 and matches /frame/note/7, while 007 does
                // not. An id stored as a string would dump with its quotes and not match either.
                if (note.is_object() && note.value("integerId", json()).dump() == wanted) {
                    response.set_header("Content-Security-Policy", framePolicy(origin));
                    return response.set_content(
                        frameDocument(note.value("content", "")), "text/html; charset=utf-8");
                }
            }
            refuse(response, 404, "no such note");
        });

    // --- The person's hands: the verbs, as typed ----------------------------------

    auto act = [this](const std::vector<std::string>& words, unsigned parts) {
        // The words and parts are copied into the returned handler, since the parameters of act
        // are gone by the time a request comes.
        return [this, words, parts](const httplib::Request&, httplib::Response& response) {
            answerJson(response, answerOfVerb(m_device->act(words, parts)));
        };
    };
    m_http->Post(R"(/api/tap/(post|cancel|send))",
        [this](const httplib::Request& request, httplib::Response& response) {
            answerJson(
                response, answerOfVerb(m_device->act({ "tap", request.matches[1] }, ViewDevice::Screen)));
        });
    m_http->Post("/api/home", act({ "home" }, ViewDevice::Screen));
    m_http->Post("/api/lock", act({ "lock" }, ViewDevice::Screen | ViewDevice::Facts));
    m_http->Post("/api/unlock", act({ "unlock" }, ViewDevice::Screen | ViewDevice::Facts));
    m_http->Post(
        R"(/api/rotate/([1-4]))", [this](const httplib::Request& request, httplib::Response& response) {
            answerJson(response,
                answerOfVerb(
                    m_device->act({ "rotate", request.matches[1] }, ViewDevice::Screen | ViewDevice::Facts)));
        });
    m_http->Post("/api/settings", [this](const httplib::Request& request, httplib::Response& response) {
        json body = json::parse(request.body, nullptr, false);
        // is_object() must come first, as value() throws on other types, including the discarded
        // result of a failed parse. A fraction such as 1.5 or a value in quotes is refused.
        if (!body.is_object() || !body.value("key", json()).is_string()
            || !(body.value("value", json()).is_boolean() || body.value("value", json()).is_number_integer()))
            return answerJson(
                response, { { "status", kBadUsage }, { "error", "settings take {key, value}" } }, 400);
        // dump() spells the value as it would be typed after the key: the boolean true becomes the
        // word true, the number 3 the digit 3.
        std::string value = body["value"].dump();
        answerJson(response,
            answerOfVerb(m_device->act({ "settings", "set", body["key"].get<std::string>(), value },
                ViewDevice::Settings | ViewDevice::Menu)));
    });
    m_http->Post(R"(/api/share/([A-Za-z]{1,16}))",
        [this](const httplib::Request& request, httplib::Response& response) {
            std::string service = request.matches[1];
            // The pattern limits only the letters and length; the name must also be in the list,
            // spelled with the same capitals.
            const auto& services = serviceNames();
            if (std::find(services.begin(), services.end(), service) == services.end())
                return answerJson(response, { { "status", kBadUsage }, { "error", "no such service" } }, 400);
            std::string sample
                = m_device->snapshot().state.value("app", json::object()).value("sample", "web");
            auto words = *m_device->sampleSelection(sample);
            words.insert(words.begin(), { "share", service });
            answerJson(response,
                answerOfVerb(m_device->act(words,
                    ViewDevice::Screen | ViewDevice::Log | ViewDevice::Notes | ViewDevice::Reminders
                        | ViewDevice::Pasteboard)));
        });
    m_http->Post(
        R"(/api/sample/([a-z]{1,8}))", [this](const httplib::Request& request, httplib::Response& response) {
            // Nothing goes through act() here: the device object changes its chosen sample, and an
            // unknown name changes nothing for the page but its 400 answer.
            if (!m_device->showSample(request.matches[1]))
                return answerJson(response, { { "status", kBadUsage }, { "error", "no such sample" } }, 400);
            answerJson(response, { { "status", kOk } });
        });
}

} // namespace vellora::cli
