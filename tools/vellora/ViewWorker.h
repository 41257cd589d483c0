#pragma once

// A thread of the view's own for work that waits (a verb run as a child, a picture asked of
// springboard), so the HTTP server's polling thread never does. Its queue is bounded: a
// job past `capacity` (those running and waiting together) is refused, never kept.
// post() is callable from any thread; the destructor lets the running job end, drops
// those waiting and joins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vellora::cli {

class ViewWorker {
public:
    explicit ViewWorker(std::size_t capacity);
    ~ViewWorker();
    ViewWorker(const ViewWorker&) = delete;
    ViewWorker& operator=(const ViewWorker&) = delete;

    // False, with nothing done, when the queue is full.
    bool post(std::function<void()> job);

private:
    void run();

    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_running = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace vellora::cli
