#include "tools/vellora/ViewServer.h"

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NSData.h"
#include "platform/foundation/NSURL.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/PlistJSON.h"
#include "tools/vellora/Verb.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/random.h>

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Answer = LoopbackHttpDaemon::Answer;
using Bytes = LoopbackHttpDaemon::Bytes;

constexpr std::chrono::seconds kEventsKeepAlive { 15 };
constexpr const char* kBundle = "/Library/ActionMenu/Plugins/Vellora.bundle";

// What one client may hold of the view. The browser itself opens a few connections per
// page, one of them each page's events.
LoopbackHttpDaemon::Limits viewLimits()
{
    LoopbackHttpDaemon::Limits limits;
    limits.connections = 256;
    limits.connectionsPerUser = 128;
    limits.requestHeadBytes = 32 * 1024;
    limits.headerLines = 64;
    limits.bodyBytes = 64 * 1024;
    limits.requestTime = std::chrono::seconds(15);
    limits.idleTime = std::chrono::seconds(30);
    return limits;
}

// The page itself: its own scripts, style, images and connections, the sample site's
// pictures and frame, nothing else; never framed by another page.
std::string pagePolicy(const std::string& sampleOrigin)
{
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' " + sampleOrigin
        + "; connect-src 'self'; frame-src 'self' " + sampleOrigin
        + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// HTML of a request (a mail body, a note): no scripts, no forms, no plug-ins, no loads but
// images from the view itself; a frame of the view only.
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
std::string randomSecret()
{
    std::uint8_t bytes[32] = {};
    for (std::size_t got = 0; got < sizeof bytes;) {
        ssize_t count = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (count > 0)
            got += std::size_t(count);
        else if (errno != EINTR)
            std::abort(); // no randomness at all: better no view than a guessable secret
    }
    return foundation::sha256Hex(bytes);
}

// In time that does not depend on where the two differ.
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

// The addresses of a mail's pictures in its body, each `<img src="ADDRESS">` as the body's
// template writes it: where each stands, and its address's digest.
struct PictureReference {
    std::size_t at = 0;
    std::size_t length = 0;
    std::string digest;
};

std::vector<PictureReference> pictureReferences(std::string_view html)
{
    constexpr std::string_view open = "<img src=\"", close = "\">";
    std::vector<PictureReference> references;
    // Each character is looked at once, however the body's text spells its own tags.
    for (auto at = html.find(open); at != std::string_view::npos;) {
        auto start = at + open.size();
        auto end = html.find(close, start);
        if (end == std::string_view::npos)
            break;
        references.push_back(
            { at, end + close.size() - at, ViewDevice::addressDigest(html.substr(start, end - start)) });
        at = html.find(open, end + close.size());
    }
    return references;
}

// A mail's body, its pictures pointing at the view's own picture route (named by the
// address's digest, with the key that lets the sandboxed frame's requests in): the frame
// may load nothing from elsewhere. The pictures are those of the newest request whose
// every address the body names (the open mail's); any other image stays blocked.
std::string withViewPictures(const std::string& html, const json* mailRequests, const std::string& pictureKey)
{
    if (!mailRequests || !mailRequests->is_array())
        return html;
    auto references = pictureReferences(html);
    std::set<std::string> named;
    for (const auto& reference : references)
        named.insert(reference.digest);
    const json* shown = nullptr;
    for (const auto& request : *mailRequests) {
        auto addresses = request.find("addresses");
        if (addresses == request.end() || !addresses->is_object() || addresses->empty())
            continue;
        if (std::all_of(addresses->items().begin(), addresses->items().end(),
                [&](const auto& address) { return named.count(address.key()) != 0; })) {
            shown = &*addresses;
            break;
        }
    }
    if (!shown)
        return html;
    std::string rewritten;
    rewritten.reserve(html.size());
    std::size_t copied = 0;
    for (const auto& reference : references) {
        if (!shown->contains(reference.digest))
            continue;
        rewritten.append(html, copied, reference.at - copied);
        rewritten += "<img src=\"/picture/web/" + reference.digest + "?key=" + pictureKey + "\" alt=\"\">";
        copied = reference.at + reference.length;
    }
    rewritten.append(html, copied);
    return rewritten;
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

Answer text(int status, std::string body, std::string contentType)
{
    Answer answer;
    answer.status = status;
    answer.contentType = std::move(contentType);
    answer.body = LoopbackHttpDaemon::bytes(std::move(body));
    return answer;
}

Answer jsonAnswer(const json& value, int status = 200)
{
    return text(status, value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

Answer refusal(int status, const std::string& why)
{
    return text(status, "refused: " + why + "\n", "text/plain; charset=utf-8");
}

std::string headerOf(const Answer& answer, std::string_view name)
{
    for (const auto& [key, value] : answer.headers) {
        if (key == name)
            return value;
    }
    return {};
}

// The verb's answer to the person's hand, for the page: its status, its JSON (or text)
// and its one line of complaint.
Answer answerOfVerb(const ViewDevice::Answer& answer)
{
    json output = json::parse(answer.output, nullptr, false);
    return jsonAnswer({ { "status", answer.status },
        { "output", output.is_discarded() ? json(answer.output) : output }, { "error", answer.error } });
}

// The address a Mail request of `state` names by `digest`, and the pictures the request
// holds (within the state, which it keeps).
struct NamedPicture {
    std::shared_ptr<const json> state;
    std::string address;
    const json* pictures = nullptr;
};

std::optional<NamedPicture> namedPicture(std::shared_ptr<const json> state, const std::string& digest)
{
    auto requests = state->find("mailRequests");
    if (requests == state->end() || !requests->is_array())
        return std::nullopt;
    for (const auto& mail : *requests) {
        auto addresses = mail.find("addresses");
        auto pictures = mail.find("webImages");
        if (addresses == mail.end() || !addresses->is_object() || pictures == mail.end()
            || !pictures->is_array())
            continue;
        if (auto named = addresses->find(digest); named != addresses->end() && named->is_string())
            return NamedPicture { std::move(state), named->get<std::string>(), &*pictures };
    }
    return std::nullopt;
}

// The picture at `address` that a Mail request holds among its fetched `pictures` (each
// {bytes, sha256}): fetched again, and shown only when its bytes are one of them, so the
// frame shows what the share fetched and nothing else.
Answer fetchedPicture(const std::string& address, const json& pictures)
{
    std::size_t longest = 0;
    for (const auto& picture : pictures) {
        if (picture.is_object() && picture.value("bytes", json()).is_number_unsigned())
            longest = std::max(longest, picture["bytes"].get<std::size_t>());
    }
    if (longest == 0)
        return refusal(404, "the share fetched no picture at that address");
    auto url = foundation::NSURL::URLWithString(foundation::NSString::fromUTF8(address));
    std::string scheme = url ? url->scheme().UTF8String() : std::string();
    if (scheme != "http" && scheme != "https")
        return refusal(404, "the share fetched no picture at that address");
    foundation::Ref<foundation::NSError> error;
    auto fetched
        = foundation::NSData::dataWithContentsOfURL(*url, foundation::NSDataReadingUncached, longest, &error);
    if (!fetched)
        return refusal(404,
            "the picture cannot be fetched again: "
                + (error ? error->localizedDescription().UTF8String() : std::string("no answer")));
    std::string digest = foundation::sha256Hex(*fetched);
    bool shared = std::any_of(pictures.begin(), pictures.end(),
        [&](const json& picture) { return picture.is_object() && picture.value("sha256", "") == digest; });
    if (!shared)
        return refusal(404, "the address now answers other bytes than the share fetched");
    std::string bytes(fetched->begin(), fetched->end());
    std::string type = imageTypeOf(bytes);
    Answer answer = text(200, std::move(bytes), type);
    answer.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
    // Its one reader, the sandboxed frame, has an origin of its own: the key guards it.
    answer.headers.emplace_back("Cross-Origin-Resource-Policy", "cross-origin");
    return answer;
}

// The state document's newer versions as server-sent events, a comment now and then in
// between so that a client and the proxies on its way keep the stream.
class EventStream final : public LoopbackHttpDaemon::Stream {
public:
    EventStream(ViewDevice& device, std::function<Bytes(const ViewDevice::Snapshot&)> eventOf)
        : m_device(device)
        , m_eventOf(std::move(eventOf))
    {
    }

    Bytes next(bool&) override
    {
        static const Bytes s_ping = LoopbackHttpDaemon::bytes(": still here\n\n");
        auto snapshot = m_device.snapshot();
        auto now = std::chrono::steady_clock::now();
        if (snapshot.generation > m_seen) {
            m_seen = snapshot.generation;
            m_sentAt = now;
            return m_eventOf(snapshot);
        }
        if (now - m_sentAt >= kEventsKeepAlive) {
            m_sentAt = now;
            return s_ping;
        }
        return nullptr;
    }

private:
    ViewDevice& m_device;
    std::function<Bytes(const ViewDevice::Snapshot&)> m_eventOf;
    std::uint64_t m_seen = 0;
    std::chrono::steady_clock::time_point m_sentAt = std::chrono::steady_clock::now();
};

} // namespace

ViewServer::ViewServer()
    : m_key(randomSecret())
    , m_session(randomSecret())
    , m_token(randomSecret())
    , m_pictureKey(randomSecret())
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
    // Loopback only: the page shows what any web page put in a selection, and drives the
    // phone.
    if (!m_http.start(
            std::uint16_t(port), viewLimits(),
            [this](const Request& request, const Reply& reply) { answer(request, reply); }, problem))
        return false;
    // Cookies do not tell ports apart: each view's has a name of its own.
    m_cookieName = "vellora-view-" + std::to_string(m_http.port());
    return true;
}

void ViewServer::start(ViewDevice& device, const fs::path& pageFolder, const std::string& sampleOrigin)
{
    for (const char* name :
        { "index.html", "view.css", "dom.js", "phone.js", "apps.js", "keys.js", "view.js" }) {
        if (auto contents = readFile(pageFolder / name))
            m_pageFiles[name] = *contents;
    }
    m_sampleOrigin = sampleOrigin;
    m_hands = std::make_unique<ViewWorker>(8);
    m_shares = std::make_unique<ViewWorker>(1);
    m_pictures = std::make_unique<ViewWorker>(32);
    m_webPictures = std::make_unique<ViewWorker>(32);
    // Set last: the polling thread reads it to know the view is ready.
    m_device = &device;
    m_pulse = std::thread([this] { pulse(); });
}

void ViewServer::stop()
{
    m_stopping = true;
    if (m_pulse.joinable())
        m_pulse.join();
    // The workers first: a job they end answers a request the server still holds.
    m_hands.reset();
    m_shares.reset();
    m_pictures.reset();
    m_webPictures.reset();
    m_http.stop();
}

// Wakes the event streams on each change of the state, and once a keep-alive for their
// comment.
void ViewServer::pulse()
{
    std::uint64_t seen = 0;
    auto wokenAt = std::chrono::steady_clock::now();
    while (!m_stopping) {
        auto snapshot = device().waitForNewer(seen, std::chrono::milliseconds(250));
        auto now = std::chrono::steady_clock::now();
        if (snapshot.generation > seen || now - wokenAt >= kEventsKeepAlive) {
            seen = snapshot.generation;
            wokenAt = now;
            m_http.wakeStreams();
        }
    }
}

Bytes ViewServer::eventOf(const ViewDevice::Snapshot& snapshot)
{
    std::lock_guard lock(m_eventMutex);
    if (!m_event || m_eventGeneration != snapshot.generation) {
        m_eventGeneration = snapshot.generation;
        m_event = LoopbackHttpDaemon::bytes("event: state\ndata: " + *snapshot.json + "\n\n");
    }
    return m_event;
}

// --- Who may ask ------------------------------------------------------------------------

void ViewServer::answer(const Request& request, const Reply& reply)
{
    if (auto refused = refusalOf(request)) {
        finish(*refused);
        return reply.send(std::move(*refused));
    }
    if (request.path == "/" && !request.queryValue("key").empty()) {
        Answer exchanged = exchangeKey(request);
        finish(exchanged);
        return reply.send(std::move(exchanged));
    }
    if (request.path.starts_with("/picture/web/"))
        return webPicture(request, reply);
    if (!sameSecret(request.cookie(m_cookieName), m_session)) {
        Answer refused = refusal(403, "open the address that `vellora view` printed");
        finish(refused);
        return reply.send(std::move(refused));
    }
    route(request, reply);
}

std::optional<Answer> ViewServer::refusalOf(const Request& request) const
{
    if (!m_device.load())
        return refusal(503, "the view is starting");
    const std::string host = "127.0.0.1:" + std::to_string(port());
    if (request.header("Host") != host)
        return refusal(403, "the view answers requests for " + host + " only");
    bool post = request.method == "POST";
    // The mail frame is sandboxed: its pictures are asked from an origin of its own, which
    // the browser names "null" (the picture's key tells it apart from any other).
    bool framePicture = request.method == "GET" && request.path.starts_with("/picture/web/")
        && request.header("Origin") == "null";
    if ((request.hasHeader("Origin") || post) && request.header("Origin") != origin() && !framePicture)
        return refusal(403, "the view answers its own page only");
    if (!post && request.method != "GET" && request.method != "HEAD")
        return refusal(405, "GET or POST only");
    if (post && !sameSecret(request.header("X-Vellora-Token"), m_token))
        return refusal(403, "an action needs the token of the page");
    return std::nullopt;
}

// The printed address: its key for the cookie, then on to the page, the key gone from the
// browser's address bar and history. A browser sends a SameSite=Strict cookie on a redirect
// only when the whole chain began on the site itself, or with the person (typed, or opened
// from a terminal): a chain another page began (Chromium sent to the address by a file of
// ours) is sent on by a page of the view instead, whose own navigation carries the cookie.
Answer ViewServer::exchangeKey(const Request& request) const
{
    if (!sameSecret(request.queryValue("key"), m_key))
        return refusal(403, "that is not this view's key: open the address that `vellora view` printed");
    bool still = std::any_of(
        request.query.begin(), request.query.end(), [](const auto& word) { return word.first == "still"; });
    std::string page = still ? "/?still" : "/";
    Answer answer;
    if (request.header("Sec-Fetch-Site") == "cross-site") {
        answer = text(200, "<!DOCTYPE html><meta http-equiv=\"refresh\" content=\"0; url=" + page + "\">",
            "text/html; charset=utf-8");
    } else {
        answer.status = 303;
        answer.headers.emplace_back("Location", page);
    }
    answer.headers.emplace_back(
        "Set-Cookie", m_cookieName + "=" + m_session + "; Path=/; HttpOnly; SameSite=Strict");
    return answer;
}

void ViewServer::finish(Answer& answer) const
{
    auto setDefault = [&](const char* name, const std::string& value) {
        if (headerOf(answer, name).empty())
            answer.headers.emplace_back(name, value);
    };
    setDefault("Content-Security-Policy", pagePolicy(m_sampleOrigin));
    setDefault("Cache-Control", "no-store");
    setDefault("Cross-Origin-Resource-Policy", "same-origin");
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// --- What it answers --------------------------------------------------------------------

void ViewServer::route(const Request& request, const Reply& reply)
{
    std::optional<Answer> answer;
    if (request.method == "POST") {
        if (act(request, reply))
            return;
        answer = refusal(404, "no such action");
    } else if (!(answer = page(request)) && !(answer = state(request))) {
        static const std::regex s_blob(R"(/api/blob/([0-9a-f]{64}))");
        std::smatch match;
        if (!std::regex_match(request.path, match, s_blob))
            answer = refusal(404, "no such page");
        else {
            std::string digest = match[1];
            return sendLater(*m_pictures, reply, [digest] {
                auto shown = device::sendControlCommand("springboard", "screen-blob", { digest }, 5);
                if (!shown || !shown->ok)
                    return refusal(404, shown ? shown->error : shown.error().message);
                std::string bytes(shown->data.begin(), shown->data.end());
                std::string type = imageTypeOf(bytes);
                Answer picture = text(200, std::move(bytes), type);
                // Named by its digest: the same address is always the same picture.
                picture.headers.emplace_back("Cache-Control", "private, max-age=86400, immutable");
                picture.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
                return picture;
            });
        }
    }
    finish(*answer);
    reply.send(std::move(*answer));
}

// A picture of the open mail's body, asked by its sandboxed frame: by the key its address
// carries, as the frame's requests carry no cookie.
void ViewServer::webPicture(const Request& request, const Reply& reply)
{
    static const std::regex s_picture(R"(/picture/web/([0-9a-f]{64}))");
    std::smatch match;
    std::optional<Answer> refused;
    if (!sameSecret(request.queryValue("key"), m_pictureKey))
        refused = refusal(403, "open the address that `vellora view` printed");
    else if (request.method != "GET" || !std::regex_match(request.path, match, s_picture))
        refused = refusal(404, "no such picture");
    std::optional<NamedPicture> named;
    if (!refused && !(named = namedPicture(device().snapshot().state, match[1].str())))
        refused = refusal(404, "no open mail names that picture");
    if (refused) {
        finish(*refused);
        return reply.send(std::move(*refused));
    }
    sendLater(*m_webPictures, reply,
        [named = std::move(*named)] { return fetchedPicture(named.address, *named.pictures); });
}

// The page, its files and the bundle's menu images.
std::optional<Answer> ViewServer::page(const Request& request) const
{
    static const std::regex s_file(R"(/view/([a-z]+\.(js|css)))");
    static const std::regex s_icon(R"(/icons/([A-Za-z]+(@2x)?\.png))");
    std::smatch match;
    if (request.path == "/") {
        auto page = m_pageFiles.find("index.html");
        if (page == m_pageFiles.end())
            return refusal(500, "the view's page is not installed");
        std::string html = page->second;
        if (auto at = html.find("{{token}}"); at != std::string::npos)
            html.replace(at, 9, m_token);
        Answer answer = text(200, std::move(html), "text/html; charset=utf-8");
        answer.headers.emplace_back("X-Frame-Options", "DENY");
        return answer;
    }
    if (request.path == "/favicon.ico")
        return text(204, "", "");
    if (std::regex_match(request.path, match, s_file)) {
        auto file = m_pageFiles.find(match[1]);
        if (file == m_pageFiles.end())
            return refusal(404, "no such file");
        return text(200, file->second, contentTypeOf(file->first));
    }
    if (std::regex_match(request.path, match, s_icon)) {
        auto bytes = readFile(device::DeviceRoot::resolve(kBundle) / std::string(match[1]));
        if (!bytes)
            return refusal(404, "no such image in the bundle");
        Answer answer = text(200, std::move(*bytes), "image/png");
        answer.headers.emplace_back("Cache-Control", "no-cache");
        return answer;
    }
    return std::nullopt;
}

// The state, its events and the frames drawn from it.
std::optional<Answer> ViewServer::state(const Request& request)
{
    static const std::regex s_note(R"(/frame/note/(\d{1,18}))");
    std::smatch match;
    if (request.path == "/api/state") {
        Answer answer;
        answer.contentType = "application/json";
        answer.body = device().snapshot().json;
        return answer;
    }
    if (request.path == "/api/events") {
        Answer answer;
        answer.contentType = "text/event-stream";
        answer.headers.emplace_back("X-Accel-Buffering", "no");
        answer.stream = std::make_shared<EventStream>(
            device(), [this](const ViewDevice::Snapshot& snapshot) { return eventOf(snapshot); });
        return answer;
    }
    if (request.path == "/frame/mail") {
        auto state = device().snapshot().state;
        json screen = state->value("screen", json());
        json composer = screen.is_object() ? screen.value("composer", json()) : json();
        std::string html;
        if (composer.is_object() && composer.value("htmlBody", json()).is_string())
            html = composer["htmlBody"].get<std::string>();
        auto requests = state->find("mailRequests");
        html = withViewPictures(html, requests != state->end() ? &*requests : nullptr, m_pictureKey);
        Answer answer = text(200, frameDocument(html), "text/html; charset=utf-8");
        answer.headers.emplace_back("Content-Security-Policy", framePolicy(origin()));
        return answer;
    }
    if (std::regex_match(request.path, match, s_note)) {
        auto state = device().snapshot().state;
        json notes = state->value("notes", json::array());
        std::string wanted = match[1];
        for (const auto& note : notes) {
            if (note.is_object() && note.value("integerId", json()).dump() == wanted) {
                Answer answer
                    = text(200, frameDocument(note.value("content", "")), "text/html; charset=utf-8");
                answer.headers.emplace_back("Content-Security-Policy", framePolicy(origin()));
                return answer;
            }
        }
        return refusal(404, "no such note");
    }
    return std::nullopt;
}

// --- The person's hands: the verbs, as typed ----------------------------------------------

// Runs `work` on `worker` and answers with what it answers; 503 at once when the worker
// has its fill.
void ViewServer::sendLater(ViewWorker& worker, const Reply& reply, std::function<Answer()> work)
{
    bool posted = worker.post([this, reply, work = std::move(work)] {
        Answer answer = work();
        finish(answer);
        reply.send(std::move(answer));
    });
    if (!posted) {
        Answer busy = refusal(503, "the view has its hands full: try again in a moment");
        finish(busy);
        reply.send(std::move(busy));
    }
}

bool ViewServer::act(const Request& request, const Reply& reply)
{
    static const std::regex s_tap(R"(/api/tap/(post|cancel|send))");
    static const std::regex s_rotate(R"(/api/rotate/([1-4]))");
    static const std::regex s_share(R"(/api/share/([A-Za-z]{1,16}))");
    static const std::regex s_sample(R"(/api/sample/([a-z]{1,8}))");
    auto run = [&](ViewWorker& worker, std::vector<std::string> words, unsigned parts) {
        sendLater(worker, reply,
            [this, words = std::move(words), parts] { return answerOfVerb(device().act(words, parts)); });
        return true;
    };
    auto refuse = [&](const char* why) {
        Answer answer = jsonAnswer({ { "status", kBadUsage }, { "error", why } }, 400);
        finish(answer);
        reply.send(std::move(answer));
        return true;
    };
    const std::string& path = request.path;
    std::smatch match;
    if (std::regex_match(path, match, s_tap))
        return run(*m_hands, { "tap", match[1] }, ViewDevice::Screen);
    if (path == "/api/home")
        return run(*m_hands, { "home" }, ViewDevice::Screen);
    if (path == "/api/lock" || path == "/api/unlock")
        return run(*m_hands, { path.substr(5) }, ViewDevice::Screen | ViewDevice::Facts);
    if (std::regex_match(path, match, s_rotate))
        return run(*m_hands, { "rotate", match[1] }, ViewDevice::Screen | ViewDevice::Facts);
    if (path == "/api/settings") {
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.value("key", json()).is_string()
            || !(body.value("value", json()).is_boolean() || body.value("value", json()).is_number_integer()))
            return refuse("settings take {key, value}");
        return run(*m_hands, { "settings", "set", body["key"].get<std::string>(), body["value"].dump() },
            ViewDevice::Settings | ViewDevice::Menu);
    }
    if (std::regex_match(path, match, s_share)) {
        std::string service = match[1];
        const auto& services = serviceNames();
        if (std::find(services.begin(), services.end(), service) == services.end())
            return refuse("no such service");
        std::string sample = device().snapshot().state->value("app", json::object()).value("sample", "web");
        auto words = *device().sampleSelection(sample);
        words.insert(words.begin(), { "share", service });
        // A share waits on the sample site's pictures: a worker of its own, one at a time,
        // so the person's other hands never wait behind it.
        return run(*m_shares, words,
            ViewDevice::Screen | ViewDevice::Log | ViewDevice::Notes | ViewDevice::Reminders
                | ViewDevice::Pasteboard);
    }
    if (std::regex_match(path, match, s_sample)) {
        if (!device().showSample(match[1]))
            return refuse("no such sample");
        Answer answer = jsonAnswer({ { "status", kOk } });
        finish(answer);
        reply.send(std::move(answer));
        return true;
    }
    return false;
}

} // namespace vellora::cli
