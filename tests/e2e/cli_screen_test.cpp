// `vellora screen` shows what the person sees besides the windows: the lock, the front
// app's orientation, and whether the composer is open.

#include "tests/support/RoadDevice.h"

#include <gtest/gtest.h>

namespace {

using vellora::test::RoadDevice;

// Puts one device into a known state (a mail composer open, locked, orientation 3), then reads
// that state twice, as text and as JSON. Cancelling and unlocking afterwards must change just the
// composer and the lock.
TEST(CliScreen, ShowsTheLockTheFrontAppAndTheOpenComposer)
{
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "share", "Mail", "--wait", "--text", "Low tide at noon" }).status, 0);
    ASSERT_EQ(device.vellora({ "lock" }).status, 0);
    ASSERT_EQ(device.vellora({ "rotate", "3" }).status, 0);
    auto screen = device.vellora({ "screen" });
    ASSERT_EQ(screen.status, 0) << screen.err;
    for (const char* line : { "Lock: locked\n", "Front app orientation: 3 (landscape right)\n", "Composer: open\n",
             "  kind: mail\n" })
        EXPECT_NE(screen.out.find(line), std::string::npos) << line << "\n" << screen.out;
    auto json = device.ask({ "screen" });
    // Each default differs from the expected value, so a missing key fails instead of passing.
    EXPECT_EQ(json.value("locked", false), true);
    EXPECT_EQ(json.value("frontAppOrientation", 0), 3);
    EXPECT_EQ(json.value("composerState", ""), "open");

    ASSERT_EQ(device.vellora({ "tap", "cancel" }).status, 0);
    // The window has to be gone before the next question, or the composer could still count as
    // open.
    ASSERT_TRUE(device.composeWindowGone());
    auto after = device.ask({ "screen" });
    EXPECT_EQ(after.value("composerState", ""), "none");
    auto unlocked = device.vellora({ "unlock" });
    EXPECT_EQ(unlocked.status, 0);
    // One search string spans both lines, so it also proves that orientation 3 outlived the
    // unlock.
    EXPECT_NE(device.vellora({ "screen" }).out.find("Lock: unlocked\nFront app orientation: 3"), std::string::npos);
}

} // namespace
