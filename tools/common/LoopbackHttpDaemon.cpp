#include "tools/common/LoopbackHttpDaemon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace vellora {

namespace {

using Clock = std::chrono::steady_clock;
using Answer = LoopbackHttpDaemon::Answer;
using Bytes = LoopbackHttpDaemon::Bytes;

// A client socket whose owner is not found (it went before it was looked up) counts
// under this one name.
constexpr unsigned kUnknownUser = ~0u;
// How often the server looks for requests past their time and timers due.
constexpr std::chrono::milliseconds kHousekeepingTick { 200 };
constexpr std::size_t kStreamBlock = 16 * 1024;

bool sameWithoutCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The first match wins. A missing name and an empty value both give an empty string; for headers,
// hasHeader() tells them apart.
std::string firstOf(const LoopbackHttpDaemon::Headers& values, std::string_view name, bool anyCase)
{
    for (const auto& [key, value] : values) {
        if (anyCase ? sameWithoutCase(key, name) : key == name)
            return value;
    }
    return {};
}

// Gives 0 for a missing address or one that is not IPv4.
std::uint16_t portOf(const sockaddr* address)
{
    if (!address || address->sa_family != AF_INET)
        return 0;
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

// What the polling thread keeps of one connection: its socket, its user and its request's
// clock.
struct Connection {
    int fd = -1;
    unsigned user = kUnknownUser;
    Clock::time_point since = Clock::now();
    bool answering = false; // its request is whole: the clock stops
    bool cut = false;
};

} // namespace

// Shared by the request and the handler's Reply copies, so it can outlive the connection. Its
// mutex guards answer, suspended and closed; once closed is set, the connection pointer must not
// be used.
struct LoopbackHttpDaemon::Reply::State {
    std::mutex mutex;
    Core* core = nullptr;
    MHD_Connection* connection = nullptr;
    std::optional<Answer> answer;
    bool suspended = false;
    bool closed = false;
};

// One request on its way in, its body gathered; then its reply.
struct RequestInProgress {
    std::string body;
    bool refused = false; // answered at its head
    bool tooLong = false; // its body is let pass unkept, and answered 413 at its end
    std::shared_ptr<LoopbackHttpDaemon::Reply::State> reply;
};

// What a streamed or close-delimited answer reads from.
struct StreamReader {
    LoopbackHttpDaemon::Core* core = nullptr;
    MHD_Connection* connection = nullptr;
    // When an answer has both a body and a stream, `current` starts as the body, which is sent
    // before the stream's first block.
    std::shared_ptr<LoopbackHttpDaemon::Stream> stream; // null: `current` is the whole body
    Bytes current;
    std::size_t offset = 0;
};

class LoopbackHttpDaemon::Core {
public:
    Limits limits;
    Handler handler;
    std::uint16_t port = 0;
    MHD_Daemon* daemon = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::set<Connection*> connections;
    // Open connections by user id; an entry goes when its count returns to 0.
    std::map<unsigned, unsigned> perUser;
    std::map<std::uint16_t, unsigned> acceptedUsers; // client port -> user, until the connection starts
    // Requests that were suspended for an answer and are not yet completed; stop() answers those
    // still without one.
    std::set<std::shared_ptr<Reply::State>> waitingReplies;
    std::vector<MHD_Connection*> waitingStreams;
    // Counts the calls of wakeStreams(), so that read() can notice one that came while it was
    // asking a stream for bytes.
    std::uint64_t streamWakes = 0;
    // Weak, so a pending timer does not keep alive a reply whose request has gone. A multimap,
    // since two answers may be due at the same instant.
    std::multimap<Clock::time_point, std::pair<std::weak_ptr<Reply::State>, Answer>> timers;
    std::thread housekeeper;

    // --- Connections ----------------------------------------------------------------

    MHD_Result accept(const sockaddr* address)
    {
        std::uint16_t clientPort = portOf(address);
        // Done before the lock is taken, as it reads through a file in /proc and would hold up the
        // other threads.
        unsigned user = loopbackClientUser(clientPort, port).value_or(kUnknownUser);
        std::lock_guard lock(mutex);
        // With a limit of 8, a user with 8 open connections has the ninth turned away. The count
        // itself rises only in connectionStarted().
        if (perUser[user] >= limits.connectionsPerUser)
            return MHD_NO;
        // The accept callback has no connection to attach the user to, so it is left here under
        // the client's port for connectionStarted() to collect.
        acceptedUsers[clientPort] = user;
        return MHD_YES;
    }

    // Makes the connection's record, which libmicrohttpd hands back as its socket context until
    // connectionClosed() deletes it. The request clock starts here, so a client that connects and
    // sends nothing is timed too.
    void connectionStarted(MHD_Connection* connection, void** context)
    {
        auto* record = new Connection;
        if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            record->fd = info->connect_fd;
        std::uint16_t clientPort = 0;
        if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            clientPort = portOf(info->client_addr);
        std::lock_guard lock(mutex);
        if (auto accepted = acceptedUsers.find(clientPort); accepted != acceptedUsers.end()) {
            record->user = accepted->second;
            acceptedUsers.erase(accepted);
        }
        perUser[record->user] += 1;
        connections.insert(record);
        *context = record;
    }

    // Called before the socket is closed: it cannot be another connection's yet.
    void connectionClosed(void** context)
    {
        auto* record = static_cast<Connection*>(*context);
        if (!record)
            return;
        std::lock_guard lock(mutex);
        if (--perUser[record->user] == 0)
            perUser.erase(record->user);
        connections.erase(record);
        delete record;
        *context = nullptr;
    }

    static Connection* recordOf(MHD_Connection* connection)
    {
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    // Stops or restarts the request clock. It takes the core's mutex, which is not recursive, so
    // no caller may hold it.
    void setAnswering(MHD_Connection* connection, bool answering)
    {
        std::lock_guard lock(mutex);
        if (Connection* record = recordOf(connection)) {
            record->answering = answering;
            record->since = Clock::now();
        }
    }

    // --- Requests -------------------------------------------------------------------

    MHD_Result access(MHD_Connection* connection, const char* url, const char* method, const char* uploadData,
        std::size_t* uploadSize, void** context)
    {
        // libmicrohttpd calls this several times for one request: first with the head and a null
        // context, then with each piece of the body, and at last with an upload size of 0. After a
        // suspended request is resumed it is called once more, and finds the reply already made.
        auto* request = static_cast<RequestInProgress*>(*context);
        if (!request) {
            request = new RequestInProgress;
            *context = request;
            return admit(connection, *request);
        }
        // The refusal is queued already; what still arrives of the body is marked as consumed and
        // dropped.
        if (request->refused) {
            *uploadSize = 0;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            // A chunked body past the bound: libmicrohttpd cannot answer before its end, so
            // the rest passes unkept (its time is bounded like any request's).
            if (request->tooLong || request->body.size() + *uploadSize > limits.bodyBytes) {
                request->tooLong = true;
                // Assigning a new string gives the memory back, which clear() need not do. With a
                // bound of 1000 bytes, 900 held and 200 arriving make 1100, so all of it is
                // dropped.
                request->body = std::string();
            } else {
                request->body.append(uploadData, *uploadSize);
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (request->tooLong) {
            request->refused = true;
            return queue(connection, refusal(413, "the body is longer than the server takes"));
        }
        // Keeps the handler from being called a second time when a suspended request comes back.
        if (request->reply)
            return answerWhenReady(connection, *request);

        // Before the handler, so that the time it takes to answer is not counted against the
        // client.
        setAnswering(connection, true);
        request->reply = std::make_shared<Reply::State>();
        request->reply->core = this;
        request->reply->connection = connection;
        // Runs on the polling thread, so a handler that blocks holds up all the other connections.
        // It may answer before it returns, or keep the Reply and answer later from another thread.
        handler(requestOf(connection, url, method, std::move(request->body)), Reply(request->reply));
        return answerWhenReady(connection, *request);
    }

    // The request's head is in: refused at once when it is past the bounds.
    MHD_Result admit(MHD_Connection* connection, RequestInProgress& request)
    {
        // Without a callback this call only counts the header lines.
        int lines = MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr);
        if (lines < 0 || unsigned(lines) > limits.headerLines) {
            request.refused = true;
            return queue(connection, refusal(431, "too many header lines"));
        }
        const char* length
            = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // Refuses a declared length before any of the body is taken; a number too large for 64
        // bits is read as the largest one and refused too. A chunked body declares no length and
        // is measured in access() as it comes.
        if (length && std::strtoull(length, nullptr, 10) > limits.bodyBytes) {
            request.refused = true;
            return queue(connection, refusal(413, "the body is longer than the server takes"));
        }
        return MHD_YES;
    }

    // Queues the answer if there is one, else suspends the connection. The reply's lock is held
    // from the look at the answer until the suspension, so a send() from another thread comes
    // either before, and is queued here, or after, and resumes the connection. Without that, an
    // answer sent in between would leave the request suspended.
    MHD_Result answerWhenReady(MHD_Connection* connection, RequestInProgress& request)
    {
        auto& reply = *request.reply;
        std::unique_lock replyLock(reply.mutex);
        if (reply.answer)
            return queue(connection, std::move(*reply.answer));
        std::lock_guard lock(mutex);
        // Checked under the same lock that stop() sets it with: a request is either in the set
        // stop() copies or refused here.
        if (stopping)
            return queue(connection, refusal(503, "the server is stopping"));
        reply.suspended = true;
        waitingReplies.insert(request.reply);
        MHD_suspend_connection(connection);
        return MHD_YES;
    }

    void requestCompleted(MHD_Connection* connection, void** context)
    {
        auto* request = static_cast<RequestInProgress*>(*context);
        if (request && request->reply) {
            std::lock_guard replyLock(request->reply->mutex);
            // The handler may still hold a Reply; from here on its send() does nothing, rather
            // than resume a connection that has moved on.
            request->reply->closed = true;
            std::lock_guard lock(mutex);
            waitingReplies.erase(request->reply);
        }
        delete request;
        *context = nullptr;
        // Comes after the block above has released the core's mutex, which this call takes again.
        // The clock restarts, so a kept-alive connection has the request time to bring its next
        // request whole.
        setAnswering(connection, false);
    }

    static Answer refusal(int status, const std::string& why)
    {
        Answer answer;
        answer.status = status;
        answer.body = bytes("refused: " + why + "\n");
        answer.headers.emplace_back("Connection", "close");
        return answer;
    }

    static Request requestOf(
        MHD_Connection* connection, const char* url, const char* method, std::string body)
    {
        Request request;
        request.method = method;
        request.path = url;
        request.body = std::move(body);
        auto collect = [&](MHD_ValueKind kind, Headers& into) {
            MHD_get_connection_values(
                connection, kind,
                [](void* into, MHD_ValueKind, const char* key, const char* value) {
                    // A query argument without "=" arrives with a null value and is kept as an
                    // empty string.
                    static_cast<Headers*>(into)->emplace_back(key ? key : "", value ? value : "");
                    return MHD_YES;
                },
                &into);
        };
        collect(MHD_HEADER_KIND, request.headers);
        collect(MHD_GET_ARGUMENT_KIND, request.query);
        collect(MHD_COOKIE_KIND, request.cookies);
        if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            request.clientPort = portOf(info->client_addr);
        return request;
    }

    // --- Answers --------------------------------------------------------------------

    MHD_Result queue(MHD_Connection* connection, Answer answer)
    {
        MHD_Response* response = responseOf(connection, answer);
        if (!response)
            return MHD_NO;
        if (!answer.contentType.empty())
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
        for (const auto& [name, value] : answer.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        MHD_Result queued = MHD_queue_response(connection, unsigned(answer.status), response);
        // Gives up only this function's reference; a queued response keeps its own until it has
        // been sent.
        MHD_destroy_response(response);
        return queued;
    }

    // Picks one of three forms: read through a callback when the answer is streamed or ends with
    // the connection, a static empty buffer for no body, or the whole body with its length known.
    MHD_Response* responseOf(MHD_Connection* connection, const Answer& answer)
    {
        if (answer.stream || answer.closeDelimited) {
            // Owned by the response, whose free callback deletes it.
            auto* reader = new StreamReader { this, connection, answer.stream, answer.body, 0 };
            MHD_Response* response = MHD_create_response_from_callback(
                MHD_SIZE_UNKNOWN, kStreamBlock,
                [](void* reader, std::uint64_t, char* buffer, std::size_t max) {
                    auto* self = static_cast<StreamReader*>(reader);
                    return self->core->read(*self, buffer, max);
                },
                reader, [](void* reader) { delete static_cast<StreamReader*>(reader); });
            // Makes libmicrohttpd send neither a length nor chunks and close the connection at the
            // end, which is how the client knows the body is over.
            if (response && answer.closeDelimited)
                MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
            return response;
        }
        if (!answer.body || answer.body->empty())
            return MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        // A second handle on the same bytes, not a copy of them; it keeps them in place until
        // libmicrohttpd calls the free callback.
        auto* held = new Bytes(answer.body);
        return MHD_create_response_from_buffer_with_free_callback_cls((*held)->size(),
            const_cast<char*>((*held)->data()), [](void* held) { delete static_cast<Bytes*>(held); }, held);
    }

    // Fills the buffer from the current block, then asks the stream for the next one, and suspends
    // the connection when there is none yet. A block of 40 bytes read with room for 16 goes out as
    // 16, 16 and 8.
    ssize_t read(StreamReader& reader, char* buffer, std::size_t max)
    {
        for (;;) {
            if (reader.current && reader.offset < reader.current->size()) {
                std::size_t count = std::min(max, reader.current->size() - reader.offset);
                std::memcpy(buffer, reader.current->data() + reader.offset, count);
                reader.offset += count;
                return ssize_t(count);
            }
            if (!reader.stream)
                return MHD_CONTENT_READER_END_OF_STREAM;
            std::uint64_t wakes;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                // Taken before next(). If the count was 4 here and is 5 after an empty next(), a
                // wake came while this connection was not yet in waitingStreams and could not be
                // resumed by it, so the stream is asked again.
                wakes = streamWakes;
            }
            bool ended = false;
            // Called without the core's mutex, since a stream that calls wakeStreams() from here
            // would otherwise lock up.
            reader.current = reader.stream->next(ended);
            reader.offset = 0;
            // Bytes returned together with `ended` are not sent, so a stream must hand over its
            // last block in an earlier call.
            if (ended)
                return MHD_CONTENT_READER_END_OF_STREAM;
            if (reader.current && !reader.current->empty())
                continue;
            std::lock_guard lock(mutex);
            if (streamWakes != wakes)
                continue; // woken while it looked: look again
            // Looked at again under the lock that adds the connection to the list, as stop() may
            // have emptied that list during next().
            if (stopping)
                return MHD_CONTENT_READER_END_WITH_ERROR;
            waitingStreams.push_back(reader.connection);
            MHD_suspend_connection(reader.connection);
            // Zero bytes means nothing yet. Without the suspension the polling thread would keep
            // asking.
            return 0;
        }
    }

    // Resumes all waiting streams, whichever has new bytes; those that still have none suspend
    // themselves again in read().
    void wakeStreams()
    {
        std::lock_guard lock(mutex);
        streamWakes += 1;
        for (MHD_Connection* connection : waitingStreams)
            MHD_resume_connection(connection);
        waitingStreams.clear();
    }

    static void send(Reply::State& reply, Answer answer)
    {
        std::lock_guard lock(reply.mutex);
        // The first answer wins; later ones, and those for a finished request, are dropped.
        if (reply.closed || reply.answer)
            return;
        reply.answer = std::move(answer);
        // Resuming makes libmicrohttpd call access() again, which queues the answer. If the
        // handler is still running nothing is suspended yet, and answerWhenReady() finds the
        // answer by itself.
        if (reply.suspended) {
            reply.suspended = false;
            MHD_resume_connection(reply.connection);
        }
    }

    // --- Time -----------------------------------------------------------------------

    void schedule(std::chrono::milliseconds delay, std::weak_ptr<Reply::State> reply, Answer answer)
    {
        std::lock_guard lock(mutex);
        timers.emplace(Clock::now() + delay, std::make_pair(std::move(reply), std::move(answer)));
        // The housekeeper may be asleep until a moment later than this timer; waking it makes it
        // work out its wait anew.
        wake.notify_all();
    }

    // Cuts the requests past their time and sends the timers' answers that are due.
    void keepHouse()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            auto now = Clock::now();
            for (Connection* record : connections) {
                // Bounds the whole time a request takes to arrive, which the idle timeout does
                // not: a client sending one byte now and then is never idle. With 10 s allowed, it
                // is cut at the first look after 10 s.
                if (!record->answering && !record->cut && now - record->since > limits.requestTime) {
                    // The polling thread sees the end and closes it; the socket is still
                    // this connection's (closing it takes this lock first).
                    ::shutdown(record->fd, SHUT_RDWR);
                    record->cut = true;
                }
            }
            std::vector<std::pair<std::weak_ptr<Reply::State>, Answer>> due;
            while (!timers.empty() && timers.begin()->first <= now) {
                due.push_back(std::move(timers.begin()->second));
                timers.erase(timers.begin());
            }
            if (!due.empty()) {
                // send() takes the reply's mutex, and answerWhenReady() takes that one before the
                // core's. Sending with the core's held would reverse the order and could deadlock.
                lock.unlock();
                for (auto& [reply, answer] : due) {
                    if (auto state = reply.lock())
                        send(*state, std::move(answer));
                }
                lock.lock();
                // The lock was released, so stopping, the time and the timers are looked at afresh
                // before any wait.
                continue;
            }
            auto until = now + kHousekeepingTick;
            // A timer due in 50 ms shortens the wait to 50 ms; one due in 5 s leaves it at the 200
            // ms tick.
            if (!timers.empty())
                until = std::min(until, timers.begin()->first);
            wake.wait_until(lock, until);
        }
    }

    // The order matters. The flag is set first, so that no connection is suspended from then on;
    // then the waiting ones are resumed, because libmicrohttpd must not be stopped with
    // connections suspended. The housekeeper is joined before the daemon ends, and only then may
    // the core be destroyed.
    void stop()
    {
        std::vector<std::shared_ptr<Reply::State>> waiting;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            waiting.assign(waitingReplies.begin(), waitingReplies.end());
            timers.clear();
            for (MHD_Connection* connection : waitingStreams)
                MHD_resume_connection(connection);
            waitingStreams.clear();
        }
        wake.notify_all();
        // Outside the core's lock, for the same lock order as in keepHouse(). Replies that were
        // already answered ignore this one, and delayed answers whose timers were cleared become a
        // 503.
        for (auto& reply : waiting)
            send(*reply, refusal(503, "the server is stopping"));
        if (housekeeper.joinable())
            housekeeper.join();
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
};

// --- The request's words ------------------------------------------------------------

std::string LoopbackHttpDaemon::Request::header(std::string_view name) const
{
    return firstOf(headers, name, true);
}

bool LoopbackHttpDaemon::Request::hasHeader(std::string_view name) const
{
    return std::any_of(
        headers.begin(), headers.end(), [&](const auto& h) { return sameWithoutCase(h.first, name); });
}

std::string LoopbackHttpDaemon::Request::queryValue(std::string_view name) const
{
    return firstOf(query, name, false);
}

std::string LoopbackHttpDaemon::Request::cookie(std::string_view name) const
{
    return firstOf(cookies, name, false);
}

void LoopbackHttpDaemon::Reply::send(Answer answer) const
{
    Core::send(*m_state, std::move(answer));
}

void LoopbackHttpDaemon::Reply::sendAfter(std::chrono::milliseconds delay, Answer answer) const
{
    // The timer holds the state only weakly: if the request ends before the delay is over, the
    // answer is dropped.
    m_state->core->schedule(delay, m_state, std::move(answer));
}

// --- The server ---------------------------------------------------------------------

LoopbackHttpDaemon::LoopbackHttpDaemon() = default;

LoopbackHttpDaemon::~LoopbackHttpDaemon()
{
    stop();
}

// Returns false and fills `problem` when the daemon cannot be started, leaving the object's port
// and core as they were. Port 0 lets the system choose a free one.
bool LoopbackHttpDaemon::start(
    std::uint16_t port, const Limits& limits, Handler handler, std::string& problem)
{
    auto core = std::make_unique<Core>();
    core->limits = limits;
    core->handler = std::move(handler);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Passed as MHD_OPTION_SOCK_ADDR below, this keeps the server on loopback; with the port
    // number alone libmicrohttpd would listen on all interfaces.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    MHD_AcceptPolicyCallback accept = [](void* core, const sockaddr* address, socklen_t) {
        return static_cast<Core*>(core)->accept(address);
    };
    MHD_AccessHandlerCallback access
        = [](void* core, MHD_Connection* connection, const char* url, const char* method, const char*,
              const char* data, std::size_t* size, void** context) {
              return static_cast<Core*>(core)->access(connection, url, method, data, size, context);
          };
    MHD_RequestCompletedCallback completed
        = [](void* core, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
              static_cast<Core*>(core)->requestCompleted(connection, context);
          };
    MHD_NotifyConnectionCallback notified
        = [](void* core, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
              if (code == MHD_CONNECTION_NOTIFY_STARTED)
                  static_cast<Core*>(core)->connectionStarted(connection, context);
              else
                  static_cast<Core*>(core)->connectionClosed(context);
          };
    // Paths and queries are kept as sent: nothing is decoded behind the handler's back.
    using Unescape = std::size_t (*)(void*, MHD_Connection*, char*);
    Unescape keepAsSent = [](void*, MHD_Connection*, char* text) { return std::strlen(text); };

    // The callbacks and the housekeeper keep this pointer. It stays valid when the unique_ptr is
    // moved into m_core, as the Core itself does not move.
    Core* raw = core.get();
    core->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, port, accept, raw, access,
        raw, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT,
        limits.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.requestHeadBytes,
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits.idleTime.count()), MHD_OPTION_NOTIFY_COMPLETED,
        completed, raw, MHD_OPTION_NOTIFY_CONNECTION, notified, raw, MHD_OPTION_UNESCAPE_CALLBACK, keepAsSent,
        nullptr, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (!core->daemon) {
        problem = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (is it taken?)";
        return false;
    }
    // Reads back the port really bound, which differs from the one asked for when that was 0.
    const auto* info = MHD_get_daemon_info(core->daemon, MHD_DAEMON_INFO_BIND_PORT);
    core->port = info ? info->port : port;
    m_port = core->port;
    core->housekeeper = std::thread([raw] { raw->keepHouse(); });
    m_core = std::move(core);
    return true;
}

// May be called again, or without a start, and then does nothing; the destructor relies on this.
void LoopbackHttpDaemon::stop()
{
    if (m_core) {
        m_core->stop();
        m_core.reset();
    }
}

void LoopbackHttpDaemon::wakeStreams()
{
    if (m_core)
        m_core->wakeStreams();
}

unsigned LoopbackHttpDaemon::openConnections() const
{
    if (!m_core)
        return 0;
    std::lock_guard lock(m_core->mutex);
    return unsigned(m_core->connections.size());
}

// Finds the user id owning the client's end of a loopback connection, by its row in the kernel's
// IPv4 socket table. Gives nothing when the table cannot be read or the socket has gone from it.
std::optional<unsigned> loopbackClientUser(std::uint16_t clientPort, std::uint16_t serverPort)
{
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ..."
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned user = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> user))
            continue;
        auto portIn = [](const std::string& address) {
            unsigned long port = 0;
            // Ports are written in hexadecimal after the colon: ":1F90" is 8080.
            if (auto colon = address.find(':'); colon != std::string::npos)
                std::from_chars(address.data() + colon + 1, address.data() + address.size(), port, 16);
            return port;
        };
        // Both ends of the connection have a row. The client's has its own port as local and the
        // server's as remote; the server's row has them the other way round and does not match.
        if (portIn(local) == clientPort && portIn(remote) == serverPort)
            return user;
    }
    return std::nullopt;
}

} // namespace vellora
