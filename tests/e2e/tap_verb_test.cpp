// `vellora tap` against a real springboard: a share request sent over the messaging center
// opens a post sheet, the taps that do not fit it are refused with exit status 2, and a
// post closes it. Real processes, so the half-second removal is waited for on the clock,
// under a watchdog.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "shared/Names.h"
#include "tests/support/Patience.h"
#include "tests/support/ScratchDevice.h"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using foundation::PlistValue;
using vellora::test::runTool;
using vellora::test::ScratchDevice;
using vellora::test::ToolRun;

class TapVerbTest : public ::testing::Test {
protected:
    void TearDown() override { vellora({ "device", "stop" }); }

    ToolRun vellora(std::vector<std::string> args)
    {
        args.insert(args.begin(), { "--root", m_device.root().string() });
        return runTool("vellora", args);
    }

    // The composer on the screen, asked until `wanted` holds or the watchdog gives up.
    nlohmann::json composerBecomes(const std::function<bool(const nlohmann::json&)>& wanted)
    {
        auto deadline = std::chrono::steady_clock::now() + vellora::test::kPatience;
        nlohmann::json composer;
        do {
            auto screen = vellora({ "--json", "screen" });
            auto parsed = nlohmann::json::parse(screen.out, nullptr, false);
            composer = parsed.is_object() ? parsed.value("composer", nlohmann::json()) : nlohmann::json();
            if (wanted(composer))
                return composer;
        } while (std::chrono::steady_clock::now() < deadline);
        return composer;
    }

    ScratchDevice m_device;
};

TEST_F(TapVerbTest, TapsFinishTheOpenSheetAndRefuseWhatDoesNotFit)
{
    auto bogus = vellora({ "tap", "like" });
    EXPECT_EQ(bogus.status, 2);
    EXPECT_NE(bogus.err.find("post, cancel or send"), std::string::npos) << bogus.err;

    auto nothingOpen = vellora({ "tap", "post" }); // starts springboard on the way
    EXPECT_EQ(nothingOpen.status, 1);
    EXPECT_NE(nothingOpen.err.find("no composer is open"), std::string::npos) << nothingOpen.err;

    auto center = appsupport::CPDistributedMessagingCenter::centerNamed(vellora::kCenterName);
    PlistValue request;
    request.setObjectForKey(vellora::key::service, vellora::service::twitter);
    request.setObjectForKey(vellora::key::text, u"From the harbour");
    ASSERT_TRUE(center->sendMessageName(vellora::kPostMessageName, request));
    auto shown
        = composerBecomes([](const auto& c) { return c.is_object() && c.value("kind", "") == "social"; });
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown.value("initialText", ""), "From the harbour");
    EXPECT_EQ(shown.value("serviceType", ""), "Twitter");

    auto send = vellora({ "tap", "send" });
    EXPECT_EQ(send.status, 1);
    EXPECT_NE(send.err.find("social post"), std::string::npos) << send.err;

    auto post = vellora({ "tap", "post" });
    EXPECT_EQ(post.status, 0) << post.err;
    auto gone = composerBecomes([](const auto& c) { return c.is_null(); });
    EXPECT_TRUE(gone.is_null()) << gone.dump();
}

} // namespace
