// A real second process (this test) sends a share request over the messaging center's
// socket to a real springboard started with `vellora device start`; `vellora screen`
// then shows the compose window with the composer, and a Home press closes it.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "shared/Names.h"
#include "tests/support/ImageFixtures.h"
#include "tests/support/Patience.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/PlistJSON.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using vellora::test::runTool;
using vellora::test::ScratchDevice;

// Runs the command-line tool against a scratch device root and judges springboard by the JSON its
// screen verb prints. SetUp makes the root and starts the device in it. The compose tests then
// cause a change, poll with screenOnceItHolds because the change happens in another process, and
// check the snapshot they get back, in which composeWindow finds the share window. The root must
// outlive the device, so TearDown stops the device before deleting it.
class SpringboardScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Made before the first tool run, which reads its root; TearDown reads it too, and
        // GoogleTest calls that even when the assertion below fails.
        m_device = std::make_unique<ScratchDevice>();
        auto started = vellora({ "device", "start" });
        ASSERT_EQ(started.status, 0) << started.err;
    }

    void TearDown() override
    {
        vellora({ "device", "stop" });
        m_device.reset();
    }

    vellora::test::ToolRun vellora(std::vector<std::string> args)
    {
        args.insert(args.begin(), { "--root", m_device->root().string() });
        return runTool("vellora", args);
    }

    json screen()
    {
        auto run = vellora({ "screen", "--json" });
        EXPECT_EQ(run.status, 0) << run.err;
        // With exceptions off, unreadable output parses to a discarded value; it becomes an empty
        // object, in which composeWindow finds no window.
        json parsed = json::parse(run.out, nullptr, false);
        return parsed.is_discarded() ? json::object() : parsed;
    }

    // Asks for the screen until `holds(screen)` or the watchdog gives up; answers the last.
    json screenOnceItHolds(const std::function<bool(const json&)>& holds)
    {
        auto deadline = std::chrono::steady_clock::now() + vellora::test::kPatience;
        json last;
        // Asks at least once. When time runs out the last snapshot comes back although it does not
        // fit, so callers must still check it.
        do {
            last = screen();
            if (holds(last))
                break;
        } while (std::chrono::steady_clock::now() < deadline);
        return last;
    }

    std::unique_ptr<ScratchDevice> m_device;
};

// Answers a pointer into the argument, so the snapshot must outlive it; null when no window fits.
const json* composeWindow(const json& screen)
{
    if (!screen.contains("windows"))
        return nullptr;
    for (const auto& window : screen["windows"])
        if (window.value("levelName", "") == "statusBar" && window.value("visible", false))
            return &window;
    return nullptr;
}

TEST_F(SpringboardScreenTest, ARequestFromAnotherProcessShowsTheComposeWindow)
{
    appsupport::CPDistributedMessagingCenter client(vellora::kCenterName);
    foundation::PlistValue::Dictionary request
        = { { vellora::key::service, vellora::service::mail }, { vellora::key::text, u"From the e2e test" } };
    ASSERT_TRUE(client.sendMessageName(vellora::kPostMessageName, foundation::PlistValue(request)));

    // The window is tested first: without one, the composer is not looked up in a snapshot that
    // may be an empty object.
    json shown
        = screenOnceItHolds([](const json& s) { return composeWindow(s) && !s["composer"].is_null(); });
    const json* window = composeWindow(shown);
    ASSERT_NE(window, nullptr) << shown.dump(2);
    EXPECT_TRUE((*window)["key"].get<bool>());
    EXPECT_EQ((*window)["rootViewController"], "VelloraViewController");
    EXPECT_EQ(shown["composer"].value("kind", ""), "mail") << shown.dump(2);
    EXPECT_NE(shown["composer"].dump().find("From the e2e test"), std::string::npos) << shown.dump(2);

    auto text = vellora({ "screen" });
    EXPECT_NE(text.out.find("level 1000 (statusBar)  visible  key"), std::string::npos) << text.out;

    // Home closes the composer first; the press reaches SpringBoard half a second later.
    ASSERT_EQ(vellora({ "home" }).status, 0);
    // Both conditions count: the window goes before the press is recorded, so stopping at the
    // missing window could read an empty homePresses.
    json closed
        = screenOnceItHolds([](const json& s) { return !composeWindow(s) && !s["homePresses"].empty(); });
    EXPECT_EQ(composeWindow(closed), nullptr) << closed.dump(2);
    EXPECT_TRUE(closed["composer"].is_null());
    EXPECT_EQ(closed["homePresses"].size(), 1u);
}

// The browser view draws the pictures the screen shows by digest: springboard hands out
// their bytes, and tells a finished composer whose window is about to go.
TEST_F(SpringboardScreenTest, TheScreenHandsOutTheBytesOfItsPicturesByTheirDigests)
{
    foundation::Bytes picture = vellora::test::blankPNG(6, 4);
    appsupport::CPDistributedMessagingCenter client(vellora::kCenterName);
    foundation::PlistValue::Dictionary request = { { vellora::key::service, vellora::service::mail },
        { vellora::key::text, u"A picture" },
        { vellora::key::images,
            foundation::PlistValue(foundation::PlistValue::Array { foundation::PlistValue(picture) }) } };
    ASSERT_TRUE(client.sendMessageName(vellora::kPostMessageName, foundation::PlistValue(request)));
    json shown = screenOnceItHolds([](const json& s) { return s["composer"].is_object(); });
    // Fatal, because the first attachment is indexed below.
    ASSERT_EQ(shown["composer"]["attachments"].size(), 1u) << shown.dump(2);
    EXPECT_EQ(shown["composerFinished"], false);

    std::string digest = shown["composer"]["attachments"][0]["sha256"];
    auto reply = device::sendControlCommand("springboard", "screen-blob", { digest });
    // Two layers can fail: no reply at all, or a reply that says the command failed. The message
    // comes from whichever did.
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : reply.error().message);
    EXPECT_EQ(reply->data, picture);
    // Hashing the received bytes proves the digest is that of the content, not just a name for it.
    EXPECT_EQ(foundation::sha256Hex(reply->data), digest);
    // As long as a real digest but naming no picture: the exchange succeeds, the command does not,
    // and no bytes come along.
    auto unknown = device::sendControlCommand("springboard", "screen-blob", { std::string(64, '0') });
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_TRUE(unknown->data.empty());

    ASSERT_EQ(vellora({ "tap", "send" }).status, 0);
    // The finished state is short, and one tool run may step over it. A vanished window therefore
    // ends the wait too, and the composer is checked just when the state was caught.
    json finished
        = screenOnceItHolds([](const json& s) { return s["composerFinished"] == true || !composeWindow(s); });
    if (composeWindow(finished)) // the half second before the window goes
        EXPECT_TRUE(finished["composer"].is_object()) << finished.dump(2);
    json gone = screenOnceItHolds([](const json& s) { return !composeWindow(s); });
    EXPECT_EQ(gone["composerFinished"], false);
    EXPECT_TRUE(gone["composer"].is_null());
}

TEST_F(SpringboardScreenTest, TheScreenVerbsRefuseBadInput)
{
    // Status 2 marks refused arguments: a number that is no orientation, a word for a number, one
    // argument too many.
    EXPECT_EQ(vellora({ "rotate", "5" }).status, 2);
    EXPECT_EQ(vellora({ "rotate", "portrait" }).status, 2);
    EXPECT_EQ(vellora({ "screen", "extra" }).status, 2);
    auto rotated = vellora({ "rotate", "3" });
    EXPECT_EQ(rotated.status, 0) << rotated.err;
    // A separate run of the tool reads the value back, so the rotation outlasted the command that
    // set it.
    EXPECT_EQ(vellora({ "device", "get", "frontAppOrientation" }).out.find("3") != std::string::npos, true);
}

} // namespace
