// Every one of the eight services, through real processes: `vellora share SERVICE` picks
// that entry of the menu, the request reaches springboard with that service name, the
// matching composer opens (or the note or reminder is written), and the pasteboard holds
// afterwards exactly what it held before.

#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;

struct Service {
    const char* name;
    const char* composer; // the kind on the screen; null for the stores
    const char* tap;
};

// Names the case in test listings.
void PrintTo(const Service& service, std::ostream* out)
{
    *out << service.name;
}

class RoadServices : public ::testing::TestWithParam<Service> { };

TEST_P(RoadServices, TheServiceGetsItsRequestAndThePasteboardIsPutBack)
{
    const Service& service = GetParam();
    RoadDevice device;
    RoadSite site;
    auto own = site.file("own.png", pngBytes(2, 3, 1, 2, 3));
    ASSERT_EQ(device.vellora({ "pasteboard", "set", "--image", own.string(), "--text", "mine" }).status, 0);
    const json pasteboard = device.ask({ "pasteboard" });
    ASSERT_EQ(pasteboard["items"].size(), 2u) << pasteboard.dump();

    const std::string text = std::string("To ") + service.name;
    auto share
        = device.vellora({ "share", service.name, "--text", text, "--url", "https://harbour.example/" });
    ASSERT_EQ(share.status, 0) << share.err;
    if (service.composer) {
        json composer = device.composerOnScreen(service.composer);
        ASSERT_TRUE(composer.is_object());
        if (std::string(service.composer) == "social") {
            EXPECT_EQ(composer.value("serviceType", ""), service.name);
        }
        EXPECT_NE(composer.dump().find(text), std::string::npos) << composer.dump();
        EXPECT_EQ(device.vellora({ "tap", service.tap }).status, 0);
        EXPECT_TRUE(device.composeWindowGone());
    } else {
        const char* store = std::string(service.name) == "Notes" ? "notes" : "reminders";
        json written = device.askUntil({ store }, [](const json& s) { return !s.empty(); });
        ASSERT_EQ(written.size(), 1u) << written.dump();
        EXPECT_NE(written[0].dump().find(text), std::string::npos) << written.dump();
        EXPECT_FALSE(vellora::test::showsComposeWindow(device.ask({ "screen" })));
    }
    EXPECT_EQ(device.deliveredCount(), 1u);
    EXPECT_EQ(device.lastRequest().value("service", ""), service.name);
    EXPECT_EQ(device.ask({ "pasteboard" }), pasteboard);
}

INSTANTIATE_TEST_SUITE_P(Eight, RoadServices,
    ::testing::Values(Service { "Twitter", "social", "post" }, Service { "Facebook", "social", "post" },
        Service { "SinaWeibo", "social", "post" }, Service { "TencentWeibo", "social", "post" },
        Service { "Mail", "mail", "send" }, Service { "Message", "message", "send" },
        Service { "Notes", nullptr, nullptr }, Service { "Reminders", nullptr, nullptr }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
