// A Home press while a composer is open, through real processes: the press closes the
// composer and its window first and reaches SpringBoard half a second later; the next
// share opens a composer again.

#include "tests/support/RoadDevice.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vellora::test::RoadDevice;

TEST(RoadHome, AHomePressWhileComposingClosesTheComposerThenReachesSpringBoard)
{
    RoadDevice device;
    auto share = device.vellora({ "share", "Mail", "--text", "Draft one" });
    ASSERT_EQ(share.status, 0) << share.err;
    ASSERT_TRUE(device.composerOnScreen("mail").is_object());
    EXPECT_TRUE(device.ask({ "screen" })["homePresses"].empty());

    auto home = device.vellora({ "home" });
    ASSERT_EQ(home.status, 0) << home.err;
    json screen = device.askUntil({ "screen" }, [](const json& s) { return !s["homePresses"].empty(); });
    EXPECT_EQ(screen["homePresses"].size(), 1u) << screen.dump();
    EXPECT_TRUE(screen["composer"].is_null()) << screen.dump();
    EXPECT_FALSE(vellora::test::showsComposeWindow(screen)) << screen.dump();

    auto again = device.vellora({ "share", "Message", "--text", "Draft two" });
    ASSERT_EQ(again.status, 0) << again.err;
    json message = device.composerOnScreen("message");
    EXPECT_EQ(message.value("body", ""), "Draft two");
    EXPECT_EQ(device.vellora({ "tap", "cancel" }).status, 0);
    EXPECT_TRUE(device.composeWindowGone());
}

} // namespace
