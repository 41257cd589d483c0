// A share of a page whose images come slowly, one a second, from a server of this test:
// `vellora share --progress` tells each fetch as it starts and as it ends, in order, and
// then the sheet that opened with every image.

#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"
#include "tools/common/LoopbackHttpServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;

TEST(CliSlowSite, EachSlowFetchIsToldInOrderThenTheSheet)
{
    RoadDevice device;
    RoadSite site;
    std::string image = pngBytes(2, 2, 10, 120, 200);
    // Every image comes a second after it was asked for.
    vellora::LoopbackHttpServer slow;
    for (const char* name : { "/a.png", "/b.png", "/c.png" })
        slow.serve(name, { 200, "image/png", image, false, std::chrono::seconds(1) });
    std::string images;
    for (const char* name : { "/a.png", "/b.png", "/c.png" })
        images += "<img src=\"" + slow.url(name) + "\">";
    auto page = site.page("/slow.html", "<html><body><p>Slow tide</p>" + images + "</body></html>");

    std::vector<std::string> words = { "share", "Twitter", "--progress" };
    words.insert(words.end(), page.begin(), page.end());
    auto share = device.vellora(words);
    ASSERT_EQ(share.status, 0) << share.err;

    std::vector<std::string> lines;
    std::istringstream in(share.err);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << share.err;
    const std::vector<std::string> names = { "/a.png", "/b.png", "/c.png" };
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string prefix = "image " + std::to_string(i + 1) + ": ";
        EXPECT_EQ(lines[2 * i], prefix + "fetching " + slow.url(names[i]));
        EXPECT_TRUE(lines[2 * i + 1].starts_with(prefix + std::to_string(image.size()) + " bytes in "))
            << lines[2 * i + 1];
    }
    EXPECT_EQ(lines[6], "post sheet open: 9 characters, 1 link, 3 images");
}

} // namespace
