// `vellora view` against clients that mean harm, each attack real on loopback: the view
// keeps answering a fresh client, and its memory stays within a bound, whatever the
// attacker sends or leaves unsent.

#include "tests/support/Patience.h"
#include "tests/support/RunningView.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vellora::test::closedByServer;
using vellora::test::connectTo;
using vellora::test::rawExchange;
using vellora::test::RunningView;

namespace {

// Far above what the view needs, far below what the attacks would have cost it.
constexpr long kGrowthBoundKiB = 64 * 1024;

class ViewUnderAttack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_view.error(), "");
        m_quietKiB = m_view.residentKiB();
        ASSERT_GT(m_quietKiB, 0);
    }

    // A client that came late still gets the state.
    void expectAFreshClientAnswered()
    {
        auto answered = rawExchange(m_view.port(), m_view.pageRequest("/api/state"));
        ASSERT_TRUE(answered) << "a fresh client got no answer";
        EXPECT_EQ(answered->status, 200);
        EXPECT_TRUE(answered->body.starts_with("{"));
    }

    void expectMemoryBounded()
    {
        long peak = m_view.peakKiB();
        EXPECT_LT(peak - m_quietKiB, kGrowthBoundKiB)
            << "quiet " << m_quietKiB << " KiB, peak " << peak << " KiB";
    }

    // `count` connections to the view, open.
    std::vector<int> connections(int count)
    {
        std::vector<int> open;
        for (int i = 0; i < count; ++i) {
            int fd = connectTo(m_view.port());
            EXPECT_GE(fd, 0);
            open.push_back(fd);
        }
        return open;
    }

    // Sends as much of `bytes` as the view takes; answers how much that was.
    static std::size_t sendWhatItTakes(int fd, const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += std::size_t(count);
        }
        return sent;
    }

    RunningView m_view;
    long m_quietKiB = 0;
};

} // namespace

TEST_F(ViewUnderAttack, OverlappingRangesGetTheWholeAnswerOnce)
{
    auto whole = rawExchange(m_view.port(), m_view.pageRequest("/api/state"));
    ASSERT_TRUE(whole);
    std::string ranges = "Range: bytes=0-";
    for (int i = 0; i < 2700; ++i)
        ranges += ",0-";
    auto ranged = rawExchange(m_view.port(), m_view.pageRequest("/api/state", ranges + "\r\n"));
    ASSERT_TRUE(ranged);
    // No range is answered: the one document, not 2,700 copies of it.
    EXPECT_EQ(ranged->status, 200);
    EXPECT_LE(ranged->body.size(), whole->body.size() * 2);
    expectAFreshClientAnswered();
    expectMemoryBounded();
}

TEST_F(ViewUnderAttack, AFloodOfHeaderLinesIsCutShort)
{
    std::string head = "GET /api/state HTTP/1.1\r\nHost: " + m_view.host() + "\r\n";
    std::string line = "X-Flood: " + std::string(60, 'f') + "\r\n";
    std::string flood;
    while (flood.size() < std::size_t(20) << 20)
        flood += line;
    int fd = connectTo(m_view.port());
    ASSERT_GE(fd, 0);
    std::size_t taken = sendWhatItTakes(fd, head + flood);
    EXPECT_LT(taken, flood.size()) << "the view took the whole flood";
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    // Many short lines within the bytes' bound are refused all the same.
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "X-" + std::to_string(i) + ": x\r\n";
    auto refused = rawExchange(m_view.port(), m_view.pageRequest("/api/state", lines));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    expectAFreshClientAnswered();
    expectMemoryBounded();
}

TEST_F(ViewUnderAttack, AChunkedBodyPastTheBoundIsRefusedAndNotApplied)
{
    std::string json = "{\"key\":\"AMPluginEnabled-VLTwitter\",\"value\":false,\"pad\":\""
        + std::string(std::size_t(5) << 20, 'p') + "\"}";
    std::string body;
    for (std::size_t at = 0; at < json.size(); at += 4096) {
        std::string chunk = json.substr(at, 4096);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        body += size + chunk + "\r\n";
    }
    body += "0\r\n\r\n";
    std::string request = m_view.actionRequest("/api/settings",
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")
        + body;
    auto refused = rawExchange(m_view.port(), request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    expectAFreshClientAnswered();
    // Twitter is still on: nothing of the body was applied.
    auto state = rawExchange(m_view.port(), m_view.pageRequest("/api/state"));
    ASSERT_TRUE(state);
    nlohmann::json rows = nlohmann::json::parse(state->body, nullptr, false)["settings"]["rows"];
    ASSERT_TRUE(rows.is_array()) << state->body.substr(0, 200);
    auto twitter = std::find_if(rows.begin(), rows.end(),
        [](const nlohmann::json& row) { return row.value("key", "") == "AMPluginEnabled-VLTwitter"; });
    ASSERT_NE(twitter, rows.end());
    EXPECT_EQ((*twitter)["value"], true);
    expectMemoryBounded();
}

TEST_F(ViewUnderAttack, EventStreamsNobodyReadsHoldNoThreadOfOthers)
{
    std::vector<int> streams = connections(64);
    for (int fd : streams)
        sendWhatItTakes(fd, m_view.pageRequest("/api/events"));
    expectAFreshClientAnswered();
    // The person's hands are answered too.
    auto acted = rawExchange(m_view.port(), m_view.actionRequest("/api/sample/text"));
    ASSERT_TRUE(acted);
    EXPECT_EQ(acted->status, 200);
    for (int fd : streams)
        ::close(fd);
    expectMemoryBounded();
}

TEST_F(ViewUnderAttack, SlowSendersAreAnsweredByOthersAndCutAtTheirTime)
{
    std::vector<int> slow = connections(64);
    // A byte a second each, on a thread of the test's, until the view cuts them.
    std::atomic<bool> done { false };
    std::thread sender([&] {
        std::string head = m_view.pageRequest("/api/state");
        for (std::size_t at = 0; !done && at < head.size(); ++at) {
            for (int fd : slow)
                ::send(fd, head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    expectAFreshClientAnswered();
    // Their whole requests take longer than the view gives one: each is closed.
    for (int fd : slow)
        EXPECT_TRUE(closedByServer(fd));
    done = true;
    sender.join();
    for (int fd : slow)
        ::close(fd);
    expectAFreshClientAnswered();
    expectMemoryBounded();
}

TEST_F(ViewUnderAttack, SharesStartedOnePastAnotherLeaveTheViewAnswering)
{
    std::vector<std::thread> shares;
    std::atomic<int> answered { 0 }, refusedBusy { 0 };
    for (int i = 0; i < 24; ++i) {
        shares.emplace_back([&] {
            if (auto answer = rawExchange(m_view.port(), m_view.actionRequest("/api/share/Notes"))) {
                answered += 1;
                refusedBusy += answer->status == 503;
            }
        });
    }
    expectAFreshClientAnswered();
    for (auto& share : shares)
        share.join();
    EXPECT_EQ(answered, 24);
    // One share at a time: the others are told at once, never queued behind it.
    EXPECT_GE(refusedBusy, 1);
    expectAFreshClientAnswered();
}
