// `vellora view` opens only for the person who started it: the printed address's key buys
// the cookie, and every route refuses a client without it, whoever it is.

#include "tests/support/MachineFaults.h"
#include "tests/support/RunningView.h"
#include "tools/common/ChildProcess.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using vellora::ChildProcess;
using vellora::test::rawExchange;
using vellora::test::RunningView;

namespace {

struct Route {
    const char* method;
    std::string path;
};

// Every kind of thing the view answers: the page and its files, the state and its events,
// pictures, frames and actions.
std::vector<Route> routes()
{
    return {
        { "GET", "/" },
        { "GET", "/?still" },
        { "GET", "/view/view.js" },
        { "GET", "/icons/Twitter@2x.png" },
        { "GET", "/api/state" },
        { "GET", "/api/events" },
        { "GET", "/api/blob/" + std::string(64, 'a') },
        { "GET", "/frame/mail" },
        { "GET", "/frame/note/1" },
        { "GET", "/harbour/index.html" },
        { "POST", "/api/home" },
        { "POST", "/api/lock" },
        { "POST", "/api/settings" },
        { "POST", "/api/share/Twitter" },
        { "POST", "/api/sample/text" },
    };
}

// The request as the page would make it, but for the cookie: Host, Origin and the token.
std::string withoutCookie(const RunningView& view, const Route& route)
{
    std::string request = std::string(route.method) + " " + route.path + " HTTP/1.1\r\nHost: " + view.host()
        + "\r\nConnection: close\r\n";
    if (std::string(route.method) == "POST")
        request += "Origin: " + view.origin() + "\r\nX-Vellora-Token: " + view.token()
            + "\r\nContent-Length: 0\r\n";
    return request + "\r\n";
}

} // namespace

TEST(ViewAccess, TheKeyBuysAnHttpOnlyStrictCookieAndSendsTheBrowserOnWithoutIt)
{
    RunningView view;
    ASSERT_EQ(view.error(), "");
    auto exchanged = rawExchange(view.port(),
        "GET /?key=" + view.key() + " HTTP/1.1\r\nHost: " + view.host() + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(exchanged->status, 303);
    EXPECT_EQ(exchanged->header("Location"), "/");
    std::string cookie = exchanged->header("Set-Cookie");
    EXPECT_EQ(cookie, view.cookie() + "; Path=/; HttpOnly; SameSite=Strict");
    // The cookie is not the key: the key is in the printed line alone.
    EXPECT_EQ(view.cookie().find(view.key()), std::string::npos);

    // A chain another page began is sent on by the view's own page, which carries the cookie.
    auto fromElsewhere = rawExchange(view.port(),
        "GET /?key=" + view.key() + "&still HTTP/1.1\r\nHost: " + view.host()
            + "\r\nSec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(fromElsewhere);
    EXPECT_EQ(fromElsewhere->status, 200);
    EXPECT_EQ(fromElsewhere->header("Set-Cookie"), cookie);
    EXPECT_NE(
        fromElsewhere->body.find("http-equiv=\"refresh\" content=\"0; url=/?still\""), std::string::npos);

    struct Case {
        const char* name;
        std::string key;
    };
    const Case wrong[] = {
        { "another key", std::string(64, '0') },
        { "the key cut short", view.key().substr(0, 63) },
        { "the cookie for the key", view.cookie().substr(view.cookie().find('=') + 1) },
    };
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.name);
        auto refused = rawExchange(view.port(),
            "GET /?key=" + c.key + " HTTP/1.1\r\nHost: " + view.host() + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->header("Set-Cookie"), "");
        EXPECT_EQ(refused->body.find(view.token()), std::string::npos);
    }
    // Nor does the view's command line hold the key, for another user's `ps` to read.
    std::ifstream commandLine("/proc/" + std::to_string(view.pid()) + "/cmdline");
    std::stringstream words;
    words << commandLine.rdbuf();
    EXPECT_EQ(words.str().find(view.key()), std::string::npos);
}

TEST(ViewAccess, EveryRouteRefusesAClientWithoutTheCookie)
{
    RunningView view;
    ASSERT_EQ(view.error(), "");
    for (const Route& route : routes()) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        auto refused = rawExchange(view.port(), withoutCookie(view, route));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->body.find(view.token()), std::string::npos);
        EXPECT_EQ(refused->header("Set-Cookie"), "");
        // A cookie of another value is no better.
        std::string forged = withoutCookie(view, route);
        forged.insert(forged.find("\r\n") + 2,
            "Cookie: " + view.cookie().substr(0, view.cookie().find('=') + 1) + std::string(64, 'f')
                + "\r\n");
        auto stillRefused = rawExchange(view.port(), forged);
        ASSERT_TRUE(stillRefused);
        EXPECT_EQ(stillRefused->status, 403);
    }
    // With the cookie, the page's reads are answered.
    for (const char* path : { "/", "/view/view.js", "/icons/Twitter@2x.png", "/api/state", "/frame/mail" }) {
        SCOPED_TRACE(path);
        auto answered = rawExchange(view.port(), view.pageRequest(path));
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->status, 200);
    }
}

TEST(ViewAccess, AnotherUserIsRefusedEverywhere)
{
    if (auto why = vellora::test::whyNoSecondUser())
        GTEST_SKIP() << *why;
    RunningView view;
    ASSERT_EQ(view.error(), "");
    for (const Route& route : routes()) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        // All the other user can know: the port, the page's own headers, a guess of the token.
        std::vector<std::string> words = { "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X",
            route.method, "-H", "Origin: " + view.origin(), "-H", "X-Vellora-Token: " + std::string(64, '0'),
            view.origin() + route.path };
        auto asNobody = vellora::test::asSecondUser(words);
        auto run = ChildProcess::run("/usr/sbin/runuser", asNobody);
        if (run.status == 127 || run.err.find("curl") != std::string::npos)
            GTEST_SKIP() << "curl is not installed (scripts/install-deps installs it): " << run.err;
        EXPECT_EQ(run.out, "403");
    }
}
