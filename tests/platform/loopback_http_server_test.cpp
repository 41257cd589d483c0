/*
 * Fetches over real HTTP from a LoopbackHttpServer in the same process and checks both ends: what
 * NSData hands back and what the server noted of each request. The tests that start a server check
 * listening() first, register their paths, then fetch one address at a time. A ScopedFetchTimeout
 * keeps a path that is never answered from hanging the test.
 */
#include "platform/foundation/NSData.h"
#include "platform/foundation/testing/FetchSeams.h"
#include "tools/common/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <optional>

using foundation::Bytes;
using foundation::NSData;
using foundation::NSString;
using foundation::NSURL;
using vellora::LoopbackHttpServer;

namespace {

// The address must parse as a URL, since the result is dereferenced at once. An empty optional is
// a failed fetch, and the 404 and 410 cases below count as failed too.
std::optional<Bytes> fetch(const std::string& address)
{
    return NSData::dataWithContentsOfURL(*NSURL::URLWithString(NSString::fromUTF8(address)));
}

} // namespace

TEST(LoopbackHttpServer, AnswersEachPathAsItsHandlerSaysAndRecordsTheRequestsInOrder)
{
    // Long enough for the 50 ms that /late waits, short enough that /never costs little.
    foundation::testing::ScopedFetchTimeout shortFetches(0.3);
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening()) << server.error();
    server.serve("/a%5B1%5D.png", { 200, "image/png", "bracketed" });
    server.serve("/gone", { 410, "text/plain", "gone" });
    server.serve("/late", { 200, "text/plain", "late but whole", false, std::chrono::milliseconds(50) });
    server.serve("/unannounced", { 200, "text/plain", std::string(3000, 'u'), true });
    server.stall("/never");

    struct Case {
        std::string path; // as fetched
        std::string recorded;
        // The status the server records; a stalled request, never answered, keeps 0.
        int status;
        std::optional<std::string> body; // none: the fetch fails
    };
    const std::vector<Case> cases = {
        { "/a%5B1%5D.png?size=small", "/a%5B1%5D.png", 200, "bracketed" },
        { "/missing", "/missing", 404, std::nullopt },
        { "/gone", "/gone", 410, std::nullopt },
        { "/late", "/late", 200, "late but whole" },
        { "/unannounced", "/unannounced", 200, std::string(3000, 'u') },
        { "/never", "/never", 0, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto fetched = fetch(server.url(c.path));
        // Fatal, because the body comparison below dereferences the fetched bytes.
        ASSERT_EQ(fetched.has_value(), c.body.has_value());
        if (c.body) {
            EXPECT_EQ(std::string(fetched->begin(), fetched->end()), *c.body);
        }
    }
    auto requests = server.requests();
    // Failed fetches are recorded as well, one entry each. The sizes must agree before the loop
    // indexes both lists together.
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].path, cases[i].recorded);
        EXPECT_EQ(requests[i].status, cases[i].status);
        EXPECT_EQ(requests[i].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    }
    // The destructor wakes the stalled request and closes the connections kept alive.
}

TEST(LoopbackHttpServer, AClosedPortRefusesConnections)
{
    EXPECT_FALSE(fetch("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::closedPort()) + "/"));
}

TEST(LoopbackHttpServer, StalledAndLateRequestsHoldNoThreadOfTheOthers)
{
    foundation::testing::ScopedFetchTimeout shortFetches(0.1);
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening()) << server.error();
    server.stall("/never");
    server.serve("/late", { 200, "text/plain", "late", false, std::chrono::seconds(5) });
    server.serve("/now", { 200, "text/plain", "now" });
    // Far more waiting requests than a server of a thread each would have threads; each
    // fetch gives up on its own, its request left waiting at the server.
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        // Even rounds ask for /late, whose 5 s far exceed the 0.1 limit, and odd ones for /never,
        // so all 24 fail.
        EXPECT_FALSE(fetch(server.url(i % 2 ? "/never" : "/late")));
    }
    // The last fetch must succeed, so it is not held to the 0.1 of the waiting ones.
    shortFetches.set(0);
    auto now = fetch(server.url("/now"));
    ASSERT_TRUE(now);
    EXPECT_EQ(std::string(now->begin(), now->end()), "now");
}
