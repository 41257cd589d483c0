/*
 * Runs posted jobs one at a time, in order; one mutex guards the queue, running count and stop
 * flag.
 */
#include "tools/vellora/ViewWorker.h"

namespace vellora::cli {

// m_thread is declared last, so run() starts with the other members already built.
ViewWorker::ViewWorker(std::size_t capacity)
    : m_capacity(capacity)
    , m_thread([this] { run(); })
{
}

ViewWorker::~ViewWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

bool ViewWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        // With capacity 2, one job running and one waiting refuse a third.
        if (m_stopping || m_jobs.size() + m_running >= m_capacity)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void ViewWorker::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping)
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_running = 1;
        // Released so post() need not wait for the job to end.
        lock.unlock();
        job();
        lock.lock();
        m_running = 0;
    }
}

} // namespace vellora::cli
