// The road of a share to Mail through real processes: `vellora share` runs the app, which
// loads the host and the plug-in, builds the menu and picks the Mail entry; the plug-in
// copies a selection of two web pages and an image, fetches the pages' images from a
// loopback server and sends the request over the socket to springboard, whose mail composer
// then holds the body and the attachment.

#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;
using vellora::test::sha256Hex;

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> words;
    for (auto& part : parts)
        words.insert(words.end(), part.begin(), part.end());
    return words;
}

std::string linkParagraph(const std::string& url)
{
    return "<p><a href=\"" + url + "\">" + url + "</a></p>";
}

TEST(RoadToMail, AWebSelectionBecomesTheBodyAndThePastedImageTheAttachment)
{
    RoadDevice device;
    RoadSite site;
    site.image("/pages/img/gull.png", pngBytes(6, 4, 250, 250, 250));
    site.image("/pages/img/boat.png", pngBytes(5, 3, 120, 70, 30));
    auto one = site.page("/pages/one.html",
        "<html><body><p>Morning at the harbour</p><a href=\"two.html\">next</a> <img "
        "src=\"img/gull.png\"></body></html>");
    auto two = site.page("/pages/two.html",
        "<html><body><p>The boats come in</p><a href=\"https://elsewhere.example/away\">away</a>"
        "<img src=\"/pages/img/boat.png\"></body></html>");
    std::string photo = pngBytes(3, 2, 10, 200, 90);
    auto photoFile = site.file("photo.png", photo);

    ASSERT_EQ(device.vellora({ "pasteboard", "set", "--text", "the person's own" }).status, 0);
    json pasteboard = device.ask({ "pasteboard" });

    auto share = device.vellora(concat({ { "share", "Mail" }, one, two, { "--image", photoFile.string() } }));
    ASSERT_EQ(share.status, 0) << share.err;
    json mail = device.composerOnScreen("mail");
    ASSERT_TRUE(mail.is_object());

    std::string body = mail.value("htmlBody", "");
    EXPECT_TRUE(body.starts_with("<html><body><p></p><p>")) << body;
    EXPECT_NE(body.find("Morning at the harbour"), std::string::npos) << body;
    EXPECT_NE(body.find("The boats come in"), std::string::npos) << body;
    // The page address leads the links; relative values are resolved against it; the image
    // addresses follow the links' two empty paragraphs.
    std::string tail = linkParagraph(site.url("/pages/one.html")) + linkParagraph(site.url("/pages/two.html"))
        + linkParagraph("https://elsewhere.example/away") + "<p></p><p></p><p><img src=\""
        + site.url("/pages/img/gull.png") + "\"></p><p><img src=\"" + site.url("/pages/img/boat.png")
        + "\"></p></body></html>";
    EXPECT_TRUE(body.ends_with(tail)) << body;

    // Only the pasted image is attached; the pages' images (fetched all the same) are not.
    ASSERT_EQ(mail["attachments"].size(), 1u) << mail.dump();
    EXPECT_EQ(mail["attachments"][0].value("fileName", ""), "image1.png");
    EXPECT_EQ(mail["attachments"][0].value("sha256", ""), sha256Hex(photo));
    auto fetched = site.fetchedPaths();
    EXPECT_EQ(fetched, (std::vector<std::string> { "/pages/img/gull.png", "/pages/img/boat.png" }));

    EXPECT_EQ(device.ask({ "pasteboard" }), pasteboard);

    auto sent = device.vellora({ "tap", "send" });
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(device.composeWindowGone());
}

} // namespace
