#pragma once

// Runs the composer service inside a test process the way the springboard process does:
// a temporary device root with the built VelloraComposer installed, SpringBoard's class
// defined, the DynamicLibraries loaded through the platform's loader, the application
// object made through init sent via the runtime, and the main run loop on its virtual
// clock. The service's own entry points are reached through the loaded library.

#include "composer/ComposeWindow.h"
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/foundation/RunLoop.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/substrate/internal/DynamicLibraryLoader.h"
#include "platform/uikit/UIApplication.h"
#include "shared/Names.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <concepts>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace composer_test {

using objc::id;
using objc::Ref;
using vellora::composer::ComposerInterface;
using vellora::composer::ComposeWindowState;

inline objc::SEL sel(const char* name)
{
    return objc::sel_registerName(name);
}

// A fresh device root under the temporary folder, removed when the process ends.
inline std::filesystem::path makeTemporaryDeviceRoot()
{
    static std::vector<vellora::TemporaryFolder> roots;
    vellora::TemporaryFolder root("vellora-composer");
    if (!root)
        return {};
    std::filesystem::path made = root.path();
    roots.push_back(std::move(root));
    device::DeviceRoot::setCurrent(made);
    ::setenv("VELLORA_DEVICE", made.c_str(), 1);
    return made;
}

struct LoadedService {
    std::filesystem::path root;
    Ref<springboard::SpringBoard> app;
    // Null when the library installed nothing reachable (it did not load).
    const ComposerInterface* composer = nullptr;
};

// Installs the device root, applies `facts`, loads the DynamicLibraries and makes the
// application object through init. Call once per process, before anything else.
inline LoadedService loadService(const std::vector<std::pair<std::string, std::string>>& facts = {})
{
    LoadedService service;
    service.root = makeTemporaryDeviceRoot();
    if (auto installed = device::installDeviceRoot(); !installed)
        ADD_FAILURE() << installed.error().message;
    for (const auto& [key, value] : facts)
        if (auto stored = device::DeviceFacts::set(key, value); !stored)
            ADD_FAILURE() << stored.error().message;
    foundation::RunLoop::main().setVirtualClock(true);

    objc::Class* springBoardClass = springboard::SpringBoard::staticClass();
    auto report = substrate::loadDynamicLibraries();
    for (const auto& failure : report.failures)
        ADD_FAILURE() << failure.message;

    service.app = objc::alloc<springboard::SpringBoard>(springBoardClass);
    id initialised = objc::msgSend<id()>(service.app, sel("init"));
    uikit::setUIApp(initialised);

    using Lookup = const ComposerInterface* (*)();
    if (auto lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_DEFAULT, "VelloraComposerInterface")))
        service.composer = lookup();
    return service;
}

// A fixture over the one service of the test process: each test starts and ends with the
// compose window closed, on the virtual clock.
class ServiceTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        if (!s_service)
            s_service = new LoadedService(loadService());
    }

protected:
    void SetUp() override
    {
        ASSERT_NE(s_service->composer, nullptr) << "VelloraComposer did not load";
        closeEverything();
    }
    void TearDown() override
    {
        closeEverything();
        // A reminder is written from a thread of its own (the access completion): it ends
        // within the test that sent it, not in the next test or after the process's end.
        EXPECT_TRUE(eventkit::ReminderRecords::waitForPendingCompletions(30));
    }

    static LoadedService& service() { return *s_service; }
    static const ComposerInterface& composer() { return *s_service->composer; }
    static ComposeWindowState& state() { return composer().composeWindowState(); }
    static const Ref<springboard::SpringBoard>& app() { return s_service->app; }
    static void advance(double seconds)
    {
        foundation::RunLoop::main().advance(foundation::RunLoop::Seconds(seconds));
    }
    static void setFact(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(device::DeviceFacts::set(key, value).ok()) << key;
    }

    static void closeEverything()
    {
        advance(1);
        if (composer().composerOpen()) {
            composer().scheduleWindowDismissal(app());
            advance(1);
        }
    }

    // Hands `userInfo` to the service as the messaging center does; the answer is always nil.
    // (A template, so that a braced request picks the dictionary form below.)
    template <class UserInfo>
    requires std::same_as<std::decay_t<UserInfo>, foundation::PlistValue>
    static void send(UserInfo&& userInfo)
    {
        id answer = objc::msgSend<id(foundation::NSString, foundation::PlistValue)>(app(),
            sel("handleVelloraMessageNamed:withUserInfo:"), vellora::kPostMessageName,
            foundation::PlistValue(std::forward<UserInfo>(userInfo)));
        EXPECT_EQ(answer, nullptr);
    }
    static void send(foundation::PlistValue::Dictionary request)
    {
        send(foundation::PlistValue(std::move(request)));
    }

private:
    static inline LoadedService* s_service = nullptr;
};

} // namespace composer_test
