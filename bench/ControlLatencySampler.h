#pragma once

// The latency a person sees at the screen while a benchmark loads springboard: one control
// command (`screen`, `tap post`...) sent over and over on a thread of its own until
// stopped, each answer's time kept. report() adds the benchmark's counters
// <prefix>_p50_ms, _p99_ms and _max_ms of the answer times, _answers, _over_50ms, and
// _failures (sends that got no answer) and _refused (answers that said no). Header-only,
// for the benchmarks.

#include "tools/common/ControlChannel.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellora::bench {

class ControlLatencySampler {
public:
    // `arguments` gives the command's words for its n-th send; `pause` is the wait between
    // an answer and the next send.
    explicit ControlLatencySampler(std::string command,
        std::function<std::vector<std::string>(int)> arguments = {},
        std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : m_command(std::move(command))
        , m_arguments(std::move(arguments))
        , m_pause(pause)
    {
    }
    ~ControlLatencySampler() { stop(); }
    ControlLatencySampler(const ControlLatencySampler&) = delete;
    ControlLatencySampler& operator=(const ControlLatencySampler&) = delete;

    void start()
    {
        m_thread = std::thread([this] {
            for (int n = 0; !m_stop; ++n) {
                auto words = m_arguments ? m_arguments(n) : std::vector<std::string> {};
                auto begin = std::chrono::steady_clock::now();
                auto reply = device::sendControlCommand("springboard", m_command, words, 5);
                double ms
                    = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
                {
                    std::lock_guard guard(m_lock);
                    if (!reply) {
                        ++m_failures;
                    } else {
                        m_millis.push_back(ms);
                        ++(reply->ok ? m_accepted : m_refused);
                    }
                }
                std::this_thread::sleep_for(m_pause);
            }
        });
    }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // The answers that said yes.
    std::size_t accepted() const
    {
        std::lock_guard guard(m_lock);
        return m_accepted;
    }

    void report(benchmark::State& state, const std::string& prefix) const
    {
        std::lock_guard guard(m_lock);
        std::vector<double> millis = m_millis;
        std::sort(millis.begin(), millis.end());
        auto at = [&](double q) { return millis.empty() ? 0 : millis[std::size_t(q * double(millis.size() - 1))]; };
        state.counters[prefix + "_p50_ms"] = at(0.5);
        state.counters[prefix + "_p99_ms"] = at(0.99);
        state.counters[prefix + "_max_ms"] = millis.empty() ? 0 : millis.back();
        state.counters[prefix + "_answers"] = double(millis.size());
        state.counters[prefix + "_over_50ms"]
            = double(millis.end() - std::upper_bound(millis.begin(), millis.end(), 50.0));
        state.counters[prefix + "_failures"] = double(m_failures);
        state.counters[prefix + "_refused"] = double(m_refused);
    }

private:
    const std::string m_command;
    const std::function<std::vector<std::string>(int)> m_arguments;
    const std::chrono::milliseconds m_pause;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_lock;
    std::vector<double> m_millis;
    std::size_t m_accepted = 0;
    std::size_t m_refused = 0;
    std::size_t m_failures = 0;
};

} // namespace vellora::bench
