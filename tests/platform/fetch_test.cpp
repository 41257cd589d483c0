/*
 * These tests fetch URLs through NSData from an HTTP server on the loopback address and check the
 * bytes, the requests sent and the errors reported. Each test first tells the server what to
 * answer for a path, then fetches that path and looks at the data, the NSError or the server's own
 * record of requests. The fixture also holds scoped settings for the time-out and the longest
 * body, which a test changes with set before it fetches.
 */
#include "platform/foundation/NSData.h"
#include "platform/foundation/NSURLError.h"
#include "platform/foundation/internal/FetchSettings.h"
#include "platform/foundation/testing/FetchSeams.h"
#include "tools/common/LoopbackHttpServer.h"

#include <chrono>
#include <gtest/gtest.h>

using foundation::Bytes;
using foundation::NSData;
using foundation::NSDataReadingUncached;
using foundation::NSString;
using foundation::NSURL;
using vellora::LoopbackHttpServer;

namespace {

// Copies by iterators, so zero bytes within the text are kept.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

foundation::Ref<NSURL> url(const std::string& text)
{
    return NSURL::URLWithString(NSString::fromUTF8(text));
}

class Fetch : public ::testing::Test {
protected:
    // Zero leaves the default in place: the time-out test still reads 60 seconds before it sets
    // its own value.
    foundation::testing::ScopedFetchTimeout m_timeout { 0 };
    // Zero is no bound of zero bytes, as a body of 300000 bytes comes whole with it.
    foundation::testing::ScopedMaximumResponseLength m_maximumLength { 0 };
    LoopbackHttpServer m_server;
};

// A failed fetch may leave no error behind, so the reference is tested before its text is used in
// an assertion message.
std::string described(const foundation::Ref<foundation::NSError>& error)
{
    return error ? error->localizedDescription().UTF8String() : "no error";
}

} // namespace

TEST_F(Fetch, GivesTheWholeBodyAsTheServerSentIt)
{
    std::string body(300000, '\0');
    // The bytes run through all values from 0 to 250 before they repeat, as 7 and 251 share no
    // factor. Zero bytes and bytes above 127 are among them, so a body handled as C text or a lost
    // piece would show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 % 251);
    m_server.serve("/image.png", { 200, "image/png", body });
    foundation::Ref<foundation::NSError> error;
    auto data
        = NSData::dataWithContentsOfURL(*url(m_server.url("/image.png")), NSDataReadingUncached, &error);
    ASSERT_TRUE(data) << described(error);
    EXPECT_EQ(*data, bytesOf(body));
}

TEST_F(Fetch, AsksForNoCachedCopyAndReusesOneConnection)
{
    m_server.serve("/a", { 200, "text/plain", "first" });
    m_server.serve("/b", { 200, "text/plain", "second" });
    ASSERT_TRUE(NSData::dataWithContentsOfURL(*url(m_server.url("/a"))));
    auto second = NSData::dataWithContentsOfURL(*url(m_server.url("/b")));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, bytesOf("second"));
    // Two fetches over one connection mean that the first was kept open and used again.
    EXPECT_EQ(m_server.connectionCount(), 1);
    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.method, "GET");
        // A header that is missing makes at() throw, which also fails the test. The server's map
        // is asked for names in lower case.
        EXPECT_EQ(request.headers.at("cache-control"), "no-cache");
        EXPECT_EQ(request.headers.at("pragma"), "no-cache");
    }
}

TEST_F(Fetch, FailsForErrorStatusesTransportFailuresAndOtherSchemes)
{
    m_server.serve("/broken", { 500, "text/plain", "oops" });
    m_server.serve("/gone", { 410, "text/plain", "gone" });
    struct Case {
        const char* name;
        std::string address;
    };
    // The cases cover a path that was never served, error statuses that do come with a body, a
    // port where nobody listens, and addresses that are not HTTP or have no scheme.
    const Case cases[] = {
        { "404", m_server.url("/missing.png") },
        { "500", m_server.url("/broken") },
        { "410", m_server.url("/gone") },
        { "closed port", "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::closedPort()) + "/a.png" },
        { "file scheme", "file:///etc/hostname" },
        { "ftp scheme", "ftp://127.0.0.1/a" },
        { "relative", "a.png" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto address = url(c.address);
        // Even "a.png" must make a URL, so that the failure below belongs to the fetch and not to
        // building the address.
        ASSERT_TRUE(address);
        foundation::Ref<foundation::NSError> error;
        auto data = NSData::dataWithContentsOfURL(*address, foundation::NSDataReadingNone, &error);
        ASSERT_FALSE(data);
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->localizedDescription().isEmpty());
    }
}

TEST_F(Fetch, EndsAtTheTimeOutWhenTheServerStalls)
{
    // Checked before the override below, as afterwards the default could no longer be seen.
    EXPECT_EQ(foundation::FetchSettings::timeoutInterval(), 60);
    m_server.stall("/slow.png");
    m_timeout.set(0.3);
    // A steady clock is used because a change of the system's time would falsify the measured
    // span.
    auto start = std::chrono::steady_clock::now();
    foundation::Ref<foundation::NSError> error;
    auto data = NSData::dataWithContentsOfURL(
        *url(m_server.url("/slow.png")), foundation::NSDataReadingNone, &error);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(data);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), foundation::NSURLErrorTimedOut);
    // Ended by the time-out set here, not by the default minute; how far past its own
    // time-out it ended is the machine's load.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST_F(Fetch, RefusesABodyLongerThanTheBound)
{
    // The bound itself is still allowed: a body of exactly 1000 bytes comes through, one of 5000
    // does not.
    m_maximumLength.set(1000);
    m_server.serve("/exact", { 200, "application/octet-stream", std::string(1000, 'x') });
    m_server.serve("/long", { 200, "application/octet-stream", std::string(5000, 'x') });
    LoopbackHttpServer::Response unannounced { 200, "application/octet-stream", std::string(5000, 'y') };
    // The end of this body is marked by closing the connection and no length is given beforehand,
    // so the bound can only be kept by counting the bytes as they arrive.
    unannounced.closeDelimited = true;
    m_server.serve("/unannounced", unannounced);
    EXPECT_TRUE(NSData::dataWithContentsOfURL(*url(m_server.url("/exact"))));
    EXPECT_FALSE(NSData::dataWithContentsOfURL(*url(m_server.url("/long"))));
    EXPECT_FALSE(NSData::dataWithContentsOfURL(*url(m_server.url("/unannounced"))));
}

// A bound of the caller's own: the lesser of it and the platform's applies, a body past it
// is told apart from other failures, and one within it comes whole.
TEST_F(Fetch, KeepsWithinTheCallersBoundAndSaysWhenABodyPassesIt)
{
    // Larger than the 3000 byte body, so in the table below the caller's bound decides whether it
    // is refused.
    m_maximumLength.set(4000);
    const std::string body(3000, 'b');
    m_server.serve("/announced", { 200, "application/octet-stream", body });
    LoopbackHttpServer::Response unannounced { 200, "application/octet-stream", body };
    unannounced.closeDelimited = true;
    m_server.serve("/unannounced", unannounced);
    m_server.serve("/broken", { 500, "text/plain", "oops" });
    struct Case {
        const char* path;
        std::size_t bound;
        bool fetched;
        bool tooLong;
    };
    // A bound of 3000 just admits the body and 2999 is one byte short. The huge bound of 2 to the
    // 40th leaves the platform's 4000 in force, which the body fits. An error status must fail
    // without being reported as a body that is too long.
    const Case cases[] = {
        { "/announced", 3000, true, false },
        { "/announced", 2999, false, true },
        { "/unannounced", 3000, true, false },
        { "/unannounced", 100, false, true },
        { "/announced", std::size_t(1) << 40, true, false },
        { "/broken", 3000, false, false },
        { "/missing", 3000, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " within " + std::to_string(c.bound));
        foundation::Ref<foundation::NSError> error;
        auto fetch = NSData::dataWithContentsOfURL(
            *url(m_server.url(c.path)), NSDataReadingUncached, c.bound, &error);
        EXPECT_EQ(fetch.has_value(), c.fetched);
        // A successful fetch may leave the error null, so it is tested before its code is read.
        EXPECT_EQ(error && error->code() == foundation::NSURLErrorDataLengthExceedsMaximum, c.tooLong);
        if (c.fetched) {
            EXPECT_EQ(*fetch, bytesOf(body));
        }
    }
    // Now the platform's bound is the lesser one: the body of 3000 fits the caller's 3000 but not
    // 2000, and the error code is the same as for the caller's own bound.
    m_maximumLength.set(2000);
    foundation::Ref<foundation::NSError> error;
    auto fetch = NSData::dataWithContentsOfURL(
        *url(m_server.url("/announced")), NSDataReadingUncached, 3000, &error);
    EXPECT_FALSE(fetch);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), foundation::NSURLErrorDataLengthExceedsMaximum);
}
