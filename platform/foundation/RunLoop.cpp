#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

// How the loop waits: one poll() over the wake-up eventfd (written by post() and stop())
// and the fd sources, with a time-out up to the next due timer. A turn serves the ready
// sources (and, once more without waiting, the sources they added), then posted work,
// then the due timers.
//
// On the virtual clock time only moves through advance(). Waiting there still blocks on
// the fds and posted work (a message from another process arrives in real time), but
// never for a timer that is not due yet; runUntil()'s time-out then counts real seconds,
// as a watchdog.

namespace foundation {

namespace {

using Callback = std::shared_ptr<std::function<void()>>;

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Timers are ordered by due time, then by the order they were added (ids only grow).
struct TimerKey {
    double due;
    RunLoop::TimerId id;
    friend bool operator<(const TimerKey& a, const TimerKey& b)
    {
        return a.due != b.due ? a.due < b.due : a.id < b.id;
    }
};

constexpr double kMaxWaitMs = 86'400'000.0;

struct Source {
    int fd;
    Callback onReadable;
};

} // namespace

struct RunLoop::State {
    int wakeFd = -1;

    bool isVirtual = false;
    double virtualNow = 0;

    std::uint64_t nextId = 1;
    std::map<TimerKey, Callback> timers;
    std::map<TimerId, double> timerDue; // id -> due, to find a timer when it is cancelled
    std::map<SourceId, Source> sources;

    std::mutex postLock;
    std::deque<std::function<void()>> posted;

    std::atomic<bool> stopped = false;

    double now() const { return isVirtual ? virtualNow : monotonicSeconds(); }
    void runPosted();
    void fireDueTimers();
    void runTurn(int waitMs);
    void serveSources(int waitMs, SourceId newerThan);
};

RunLoop& RunLoop::main()
{
    static auto* loop = new RunLoop; // lives for the process, past static destructors
    return *loop;
}

RunLoop::RunLoop()
    : m_state(new State)
{
    m_state->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

RunLoop::~RunLoop()
{
    if (m_state->wakeFd >= 0)
        ::close(m_state->wakeFd);
    delete m_state;
}

double RunLoop::now() const
{
    return m_state->now();
}

void RunLoop::setVirtualClock(bool isVirtual)
{
    if (isVirtual == m_state->isVirtual)
        return;
    // Timers keep their remaining delay across the switch.
    double before = now();
    m_state->isVirtual = isVirtual;
    if (isVirtual)
        m_state->virtualNow = before;
    double shift = now() - before;
    if (shift == 0)
        return;
    std::map<TimerKey, Callback> shifted;
    for (auto& [key, callback] : m_state->timers) {
        shifted.emplace(TimerKey { key.due + shift, key.id }, std::move(callback));
        m_state->timerDue[key.id] = key.due + shift;
    }
    m_state->timers = std::move(shifted);
}

bool RunLoop::usesVirtualClock() const
{
    return m_state->isVirtual;
}

RunLoop::TimerId RunLoop::addTimer(Seconds delay, std::function<void()> callback)
{
    TimerId id = m_state->nextId++;
    double due = now() + std::max(0.0, delay.count());
    m_state->timers.emplace(
        TimerKey { due, id }, std::make_shared<std::function<void()>>(std::move(callback)));
    m_state->timerDue.emplace(id, due);
    return id;
}

void RunLoop::cancelTimer(TimerId id)
{
    auto it = m_state->timerDue.find(id);
    if (it == m_state->timerDue.end())
        return;
    m_state->timers.erase(TimerKey { it->second, id });
    m_state->timerDue.erase(it);
}

std::size_t RunLoop::pendingTimerCount() const
{
    return m_state->timers.size();
}

RunLoop::SourceId RunLoop::addFdSource(int fd, std::function<void()> onReadable)
{
    SourceId id = m_state->nextId++;
    m_state->sources.emplace(
        id, Source { fd, std::make_shared<std::function<void()>>(std::move(onReadable)) });
    return id;
}

void RunLoop::removeFdSource(SourceId id)
{
    m_state->sources.erase(id);
}

void RunLoop::post(std::function<void()> work)
{
    {
        std::lock_guard guard(m_state->postLock);
        m_state->posted.push_back(std::move(work));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_state->wakeFd, &one, sizeof one);
}

// Runs the posted work queued so far; work posted meanwhile waits for the next turn.
void RunLoop::State::runPosted()
{
    std::uint64_t count;
    while (::read(wakeFd, &count, sizeof count) > 0) { }
    std::deque<std::function<void()>> work;
    {
        std::lock_guard guard(postLock);
        work.swap(posted);
    }
    for (auto& item : work)
        item();
}

// Fires the timers due by now that existed when the turn began, one at a time in order;
// a timer added by a callback for the same instant fires on the next turn.
void RunLoop::State::fireDueTimers()
{
    if (timers.empty())
        return;
    TimerId lastId = nextId - 1;
    for (;;) {
        double instant = now();
        auto it = std::find_if(timers.begin(), timers.end(),
            [&](const auto& entry) { return entry.first.due > instant || entry.first.id <= lastId; });
        if (it == timers.end() || it->first.due > instant)
            return;
        Callback callback = std::move(it->second);
        timerDue.erase(it->first.id);
        timers.erase(it);
        (*callback)();
    }
}

// One turn of the loop: waits up to `waitMs` (-1: no limit) for an fd, posted work or the
// next real-clock timer, then handles what is ready.
void RunLoop::State::runTurn(int waitMs)
{
    if (!timers.empty()) {
        // On the virtual clock only a timer that is due already cuts the wait short.
        double untilDue = timers.begin()->first.due - now();
        int timerMs = untilDue <= 0 ? 0 : int(std::min(untilDue * 1000.0 + 1.0, kMaxWaitMs));
        if (!isVirtual || timerMs == 0)
            waitMs = waitMs < 0 ? timerMs : std::min(waitMs, timerMs);
    }

    // Sources added meanwhile (a connection just accepted, say) are looked at once more
    // before the timers, so that what they have waiting is served in this turn.
    SourceId before = nextId - 1;
    serveSources(waitMs, 0);
    if (!sources.empty() && sources.rbegin()->first > before)
        serveSources(0, before);
    runPosted();
    fireDueTimers();
}

// Polls the sources added after `newerThan` (and the wake-up eventfd) for up to `waitMs`,
// and runs the callbacks of the ready ones.
void RunLoop::State::serveSources(int waitMs, SourceId newerThan)
{
    std::vector<pollfd> fds;
    std::vector<SourceId> ids;
    fds.push_back({ wakeFd, POLLIN, 0 });
    ids.push_back(0);
    for (auto it = sources.upper_bound(newerThan); it != sources.end(); ++it) {
        fds.push_back({ it->second.fd, POLLIN, 0 });
        ids.push_back(it->first);
    }
    if (::poll(fds.data(), fds.size(), waitMs) > 0) {
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto it = sources.find(ids[i]);
            if (it == sources.end())
                continue; // removed by an earlier callback of this turn
            if (fds[i].revents & POLLNVAL) {
                sources.erase(it); // a closed fd would otherwise wake every turn
                continue;
            }
            Callback callback = it->second.onReadable;
            (*callback)();
        }
    }
}

void RunLoop::runPending()
{
    m_state->runTurn(0);
}

void RunLoop::run()
{
    m_state->stopped = false;
    while (!m_state->stopped)
        m_state->runTurn(-1);
    m_state->stopped = false;
}

void RunLoop::stop()
{
    m_state->stopped = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_state->wakeFd, &one, sizeof one);
}

bool RunLoop::runUntil(const std::function<bool()>& done, Seconds timeout)
{
    // The deadline is on the loop's clock, or in real seconds when the clock is virtual.
    auto clock = [this] { return m_state->isVirtual ? monotonicSeconds() : now(); };
    double deadline = clock() + timeout.count();
    runPending();
    while (!done()) {
        double left = deadline - clock();
        if (left <= 0)
            return done();
        m_state->runTurn(int(std::min(left * 1000.0 + 1.0, kMaxWaitMs)));
    }
    return true;
}

void RunLoop::advance(Seconds delta)
{
    double target = now() + std::max(0.0, delta.count());
    if (!m_state->isVirtual) {
        // On the real clock there is nothing to step: serve the loop until then.
        runUntil([&] { return now() >= target; }, delta);
        return;
    }
    runPending();
    for (;;) {
        auto next = m_state->timers.begin();
        if (next == m_state->timers.end() || next->first.due > target)
            break;
        m_state->virtualNow = std::max(m_state->virtualNow, next->first.due);
        m_state->runTurn(0);
    }
    m_state->virtualNow = std::max(m_state->virtualNow, target);
    runPending();
}

} // namespace foundation
