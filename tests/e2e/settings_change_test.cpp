// A change made in the Settings app reaches an app that is already running: the pane
// writes the host's settings file and posts the host's notification, the app's copy of the
// plug-in reads the file again, and the app's next menu shows the change.

#include "tests/support/ScratchDevice.h"
#include "tests/support/ServingApp.h"

#include <gtest/gtest.h>

namespace {

using vellora::test::runTool;
using vellora::test::ScratchDevice;
using vellora::test::ServingApp;

// Asks the running app for its menu until `offered(menu)` holds, for at most 30 seconds.
bool menuBecomes(ServingApp& app, const std::function<bool(const std::string&)>& offered, std::string& menu)
{
    // A steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        auto reply = app.command("menu --text 'a selection'");
        // No reply ends the wait at once, and `menu` keeps the last text received.
        if (!reply)
            return false;
        // The latest reply is stored before it is tested, so after a timeout the caller can print
        // the menu that did not match.
        menu = *reply;
        if (offered(menu))
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool offersTwitter(const std::string& menu)
{
    return menu.find(" sendToTwitter:\n") != std::string::npos;
}

} // namespace

TEST(SettingsChange, AChangeInTheSettingsProcessReachesARunningApp)
{
    ScratchDevice device;
    auto app = ServingApp::start(device.root());
    ASSERT_TRUE(app);
    std::string menu;
    ASSERT_TRUE(menuBecomes(*app, offersTwitter, menu)) << menu;

    auto set = runTool(
        "settings", { "--root", device.root().string(), "set", "AMPluginEnabled-VLTwitter", "false" });
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(menuBecomes(
        *app, [](const std::string& m) { return !offersTwitter(m); }, menu))
        << menu;
    EXPECT_NE(menu.find(" sendToFacebook:\n"), std::string::npos) << menu;

    auto unset
        = runTool("settings", { "--root", device.root().string(), "unset", "AMPluginEnabled-VLTwitter" });
    ASSERT_EQ(unset.status, 0) << unset.err;
    EXPECT_TRUE(menuBecomes(*app, offersTwitter, menu)) << menu;
}

TEST(SettingsChange, TheVelloraVerbsShowAndChangeThePage)
{
    ScratchDevice device;
    const std::string root = device.root().string();
    auto app = ServingApp::start(device.root());
    ASSERT_TRUE(app);

    auto set
        = runTool("vellora", { "--root", root, "settings", "set", "AMPluginEnabled-VLMessages", "false" });
    EXPECT_EQ(set.status, 0) << set.err;
    std::string menu;
    EXPECT_TRUE(menuBecomes(
        *app, [](const std::string& m) { return m.find("sendToMessage:") == std::string::npos; }, menu))
        << menu;

    auto shown = runTool("vellora", { "--root", root, "settings" });
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Messages       AMPluginEnabled-VLMessages      off\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("Images         VelloraImages                   no limit\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("footer: © 2014"), std::string::npos) << shown.out;

    struct Refusal {
        std::vector<std::string> words;
        const char* message;
    };
    const Refusal refusals[] = {
        { { "settings", "set", "AMPluginEnabled-VLMessage", "false" }, "unknown settings key" },
        { { "settings", "set", "AMPluginEnabled-VLTwitter", "yes" }, "takes true or false" },
        { { "settings", "set", "VelloraImages", "many" }, "takes an integer" },
        { { "settings", "set", "VelloraImages", "-2" }, "takes an integer" },
        { { "settings", "unset" }, "one key" },
        { { "share", "Tumblr", "--text", "hi" }, "unknown service" },
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.words[1]);
        std::vector<std::string> args = { "--root", root };
        args.insert(args.end(), refusal.words.begin(), refusal.words.end());
        auto run = runTool("vellora", args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
    }
    runTool("vellora", { "--root", root, "device", "stop" });
}
