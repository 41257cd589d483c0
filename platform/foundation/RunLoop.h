#pragma once

// The process's main run loop: the only scheduler. It waits on file-descriptor sources
// and timers, and runs work posted from other threads.
//
// Rules:
// - Sources, timers and their callbacks belong to the thread that runs the loop (the
//   main thread); only post() may be called from any thread.
// - A turn serves the ready fd sources, then posted work, then the due timers; a source
//   added by a callback is looked at in the same turn, before the timers.
// - Timers due at the same instant fire in the order they were added.
// - The clock is real (monotonic) unless setVirtualClock(true): then time stands still
//   until advance() moves it, and waiting never sleeps. Tests step the clock this way.

#include <chrono>
#include <cstdint>
#include <functional>

namespace foundation {

class RunLoop {
public:
    using Seconds = std::chrono::duration<double>;
    using TimerId = std::uint64_t;
    using SourceId = std::uint64_t;

    static RunLoop& main();

    // Seconds on the loop's clock (monotonic, or virtual).
    double now() const;
    void setVirtualClock(bool isVirtual);
    bool usesVirtualClock() const;

    TimerId addTimer(Seconds delay, std::function<void()> callback);
    void cancelTimer(TimerId id);
    std::size_t pendingTimerCount() const;

    // `onReadable` runs on the loop each time `fd` polls readable (or hung up).
    SourceId addFdSource(int fd, std::function<void()> onReadable);
    void removeFdSource(SourceId id);

    // From any thread: run `work` on the loop soon, in posting order.
    void post(std::function<void()> work);

    // Runs until stop() is called.
    void run();
    void stop();
    // Runs until `done()` answers true or `timeout` passes on the loop's clock; answers done().
    bool runUntil(const std::function<bool()>& done, Seconds timeout);
    // Handles whatever is ready now (ready fds, posted work, due timers) without waiting.
    void runPending();
    // Virtual clock: moves time forward by `delta`, firing each timer that falls due in
    // order at its own instant, and handling ready fds and posted work along the way.
    void advance(Seconds delta);

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

private:
    struct State;
    State* m_state;
};

} // namespace foundation
