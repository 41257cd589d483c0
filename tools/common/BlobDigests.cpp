#include "tools/common/BlobDigests.h"

#include "tools/common/PlistJSON.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

namespace appsupport {

namespace {

// Below this the helpers cost more than they save.
constexpr std::size_t kWorthHelpers = std::size_t(4) << 20;
constexpr std::size_t kMaxThreads = 8;

} // namespace

BlobDigests::BlobDigests(const std::vector<std::span<const std::uint8_t>>& blobs)
{
    for (auto blob : blobs)
        if (m_index.emplace(Place { blob.data(), blob.size() }, m_blobs.size()).second)
            m_blobs.push_back(blob);
    m_digests.resize(m_blobs.size());
    std::size_t total = 0;
    for (auto blob : m_blobs)
        total += blob.size();
    if (total < kWorthHelpers || m_blobs.size() < 2)
        return; // finish() does them on the caller's thread
    std::size_t threads = std::min(
        { m_blobs.size(), std::size_t(std::max(1u, std::thread::hardware_concurrency() / 2)), kMaxThreads });
    // Largest first, so that no helper is left with a big one at the end.
    auto order = std::make_shared<std::vector<std::size_t>>(m_blobs.size());
    for (std::size_t i = 0; i < order->size(); ++i)
        (*order)[i] = i;
    std::sort(
        order->begin(), order->end(), [&](auto a, auto b) { return m_blobs[a].size() > m_blobs[b].size(); });
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t t = 0; t < threads; ++t) {
        try {
            m_helpers.emplace_back([this, order, next] {
                for (std::size_t i; (i = (*next)++) < order->size();)
                    m_digests[(*order)[i]] = foundation::sha256Hex(m_blobs[(*order)[i]]);
            });
        } catch (const std::system_error&) {
            break; // no thread to be had: those started, or the caller, do the rest
        }
    }
}

BlobDigests::~BlobDigests()
{
    // Digests nobody asked for are not taken; the helpers' work is waited for.
    for (auto& helper : m_helpers)
        helper.join();
}

void BlobDigests::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_helpers.empty()) {
        for (std::size_t i = 0; i < m_blobs.size(); ++i)
            m_digests[i] = foundation::sha256Hex(m_blobs[i]);
        return;
    }
    for (auto& helper : m_helpers)
        helper.join();
    m_helpers.clear();
}

std::optional<std::string> BlobDigests::digestOf(std::span<const std::uint8_t> blob)
{
    finish();
    auto it = m_index.find(Place { blob.data(), blob.size() });
    if (it == m_index.end())
        return std::nullopt;
    return m_digests[it->second];
}

} // namespace appsupport
