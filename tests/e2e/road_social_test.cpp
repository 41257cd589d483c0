// The road of a share to the social services through real processes: a web page whose
// images are fetched from a loopback server reaches springboard's post sheet with those
// images, its links, and its text fitted to what the sheet accepts (counted in UTF-16
// code units); posting closes the window.

#include "platform/foundation/NSString.h"
#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;
using vellora::test::sha256Hex;
using vellora::test::utf16Length;

// The first `units` UTF-16 code units of `text`, back in UTF-8.
std::string prefixOf(const std::string& text, std::size_t units)
{
    auto string = foundation::NSString::fromUTF8(text);
    return foundation::NSString(string.units().substr(0, units)).UTF8String();
}

TEST(RoadToSocial, APageReachesThePostSheetWithItsImagesLinksAndFittedText)
{
    RoadDevice device;
    RoadSite site;
    std::string gull = site.image("/news/gull.png", pngBytes(4, 4, 240, 240, 255));
    std::string boat = site.image("/news/boat.png", pngBytes(7, 2, 90, 40, 10));
    // Longer than 140 UTF-16 code units; each astral character counts two.
    std::string paragraph
        = "Tide report \xF0\x9F\x8C\x8A\xF0\x9F\x8C\x8A: the harbour opens at six, the boats "
          "leave at seven, and the caf\xC3\xA9 on the quay serves breakfast until the "
          "\xF0\x9F\x90\x9F market closes at noon on every weekday.";
    auto page = site.page("/news/today.html",
        "<html><body><p>" + paragraph + "</p><a href=\"archive/\">older</a><img src=\"gull.png\">"
            + "<a href=\"https://weather.example/coast\">weather</a><img src=\"boat.png\"></body></html>");

    ASSERT_EQ(device.vellora({ "device", "set", "composerTextLimit.Facebook", "13" }).status, 0);
    ASSERT_EQ(device.vellora({ "pasteboard", "set", "--url", "https://before.example/" }).status, 0);
    json pasteboard = device.ask({ "pasteboard" });

    struct Case {
        const char* service;
        std::size_t limit; // 0: none
    };
    // Facebook's 13 units would end inside the first wave: the sheet takes whole characters.
    for (Case c : { Case { "Twitter", 140 }, Case { "Facebook", 12 }, Case { "SinaWeibo", 0 } }) {
        SCOPED_TRACE(c.service);
        std::vector<std::string> words = { "share", c.service };
        words.insert(words.end(), page.begin(), page.end());
        auto share = device.vellora(words);
        ASSERT_EQ(share.status, 0) << share.err;
        json sheet = device.composerOnScreen("social");
        ASSERT_TRUE(sheet.is_object());
        EXPECT_EQ(sheet.value("serviceType", ""), c.service);

        std::string text = device.lastRequest().value("text", "");
        ASSERT_NE(text.find("Tide report"), std::string::npos) << text;
        std::string expected = c.limit && utf16Length(text) > c.limit ? prefixOf(text, c.limit) : text;
        EXPECT_EQ(sheet.value("initialText", ""), expected);

        ASSERT_EQ(sheet["images"].size(), 2u) << sheet.dump();
        EXPECT_EQ(sheet["images"][0].value("sha256", ""), sha256Hex(gull));
        EXPECT_EQ(sheet["images"][1].value("sha256", ""), sha256Hex(boat));
        EXPECT_EQ(sheet["urls"],
            json({ site.url("/news/today.html"), site.url("/news/archive/"),
                "https://weather.example/coast" }));

        EXPECT_EQ(device.ask({ "pasteboard" }), pasteboard);
        auto posted = device.vellora({ "tap", "post" });
        EXPECT_EQ(posted.status, 0) << posted.err;
        ASSERT_TRUE(device.composeWindowGone());
    }
}

} // namespace
