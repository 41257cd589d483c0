// The road of a share to Message through real processes: a web page and an image are
// selected together; the message composer on springboard's screen holds the text and the
// links as a plain body, and the pasted image followed by the page's fetched images as
// attachments named image1.png, image2.png ...

#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;
using vellora::test::sha256Hex;

TEST(RoadToMessage, TheBodyHoldsTextAndLinksAndTheImagesAreAttachedInOrder)
{
    RoadDevice device;
    RoadSite site;
    std::string first = site.image("/shop/a.png", pngBytes(2, 2, 255, 0, 0));
    std::string second = site.image("/shop/b.png", pngBytes(3, 3, 0, 0, 255));
    auto page = site.page("/shop/list.html",
        "<html><body><h1>Shopping</h1><p>Bread, tide table</p><a href=\"more.html\">more</a>"
        "<img src=\"a.png\"><img src=\"b.png\"></body></html>");
    std::string photo = pngBytes(5, 1, 0, 255, 0);
    auto photoFile = site.file("photo.png", photo);

    ASSERT_EQ(device.vellora({ "pasteboard", "clear" }).status, 0);
    json pasteboard = device.ask({ "pasteboard" });

    std::vector<std::string> words = { "share", "Message" };
    words.insert(words.end(), page.begin(), page.end());
    words.insert(words.end(), { "--image", photoFile.string() });
    auto share = device.vellora(words);
    ASSERT_EQ(share.status, 0) << share.err;
    json message = device.composerOnScreen("message");
    ASSERT_TRUE(message.is_object());

    json request = device.lastRequest();
    std::string text = request.value("text", "");
    EXPECT_NE(text.find("Bread, tide table"), std::string::npos) << text;
    EXPECT_EQ(message.value("body", ""),
        text + "   " + site.url("/shop/list.html") + " " + site.url("/shop/more.html"));

    struct Expected {
        const char* fileName;
        std::string bytes;
    };
    const Expected attachments[]
        = { { "image1.png", photo }, { "image2.png", first }, { "image3.png", second } };
    ASSERT_EQ(message["attachments"].size(), 3u) << message.dump();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(attachments[i].fileName);
        const json& attachment = message["attachments"][i];
        EXPECT_EQ(attachment.value("fileName", ""), attachments[i].fileName);
        EXPECT_EQ(attachment.value("type", ""), "public.png");
        EXPECT_EQ(attachment.value("sha256", ""), sha256Hex(attachments[i].bytes));
    }

    EXPECT_EQ(device.ask({ "pasteboard" }), pasteboard);
    auto sent = device.vellora({ "tap", "send" });
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(device.composeWindowGone());
}

} // namespace
