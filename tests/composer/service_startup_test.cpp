// Start-up of the composer service: the version gate, the hooks of SpringBoard, the
// previous init after the server's registration, and what reaches the handler through the
// real messaging-center socket. Each case loads the library into a process of its own.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/uikit/UIViewController.h"
#include "shared/Names.h"
#include "tests/composer/ComposerHarness.h"
#include "tools/common/MessageLog.h"

#include <cstdio>

namespace composer_test {
namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;

// What a child process found wrong. Assertions of the test framework do not fail a case
// from inside its child, so the child checks with this and tells by its exit status.
class ChildChecks {
public:
    void expect(bool holds, const std::string& what)
    {
        if (!holds)
            m_failures.push_back(what);
    }
    bool passed() const
    {
        for (const auto& failure : m_failures)
            std::fprintf(stderr, "failed: %s\n", failure.c_str());
        return m_failures.empty();
    }

private:
    std::vector<std::string> m_failures;
};

// The child leaves by _Exit, past the handlers that would remove its device root.
void removeChildDeviceRoot()
{
    std::error_code ignored;
    std::filesystem::remove_all(device::DeviceRoot::current(), ignored);
}

// Runs `body` in a child process, its deliveries logged as springboard's are; the case
// passes when the body answers true there.
#define EXPECT_IN_OWN_PROCESS(body)                                                                          \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            appsupport::MessageLog::observeDeliveries();                                                     \
            bool passed = (body)();                                                                          \
            std::fflush(stderr);                                                                             \
            removeChildDeviceRoot();                                                                         \
            std::_Exit(passed ? 0 : 1);                                                                      \
        },                                                                                                   \
        ::testing::ExitedWithCode(0), "")

struct SpringBoardMethods {
    objc::IMP init = nullptr;
    objc::IMP handleMenuButtonEvent = nullptr;
    bool dismissVelloraWindow = false;
    bool handleVelloraMessage = false;
};

SpringBoardMethods springBoardMethods()
{
    objc::Class* cls = springboard::SpringBoard::staticClass();
    SpringBoardMethods methods;
    methods.init = cls->ownMethod(sel("init"))->imp;
    methods.handleMenuButtonEvent = cls->ownMethod(sel("_handleMenuButtonEvent"))->imp;
    methods.dismissVelloraWindow = cls->ownMethod(sel("dismissVelloraWindow")) != nullptr;
    methods.handleVelloraMessage = cls->ownMethod(sel("handleVelloraMessageNamed:withUserInfo:")) != nullptr;
    return methods;
}

// Turns the main loop until `done` or a bounded number of turns (the socket is local).
bool turnLoopUntil(const std::function<bool()>& done)
{
    for (int turn = 0; turn < 2000 && !done(); ++turn)
        RunLoop::main().runPending();
    return done();
}

std::size_t deliveredCount(const NSString& name)
{
    std::size_t count = 0;
    for (const auto& entry : appsupport::MessageLog::entries())
        if (entry.value("name", "") == name.UTF8String())
            ++count;
    return count;
}

bool sendOverTheSocket(const NSString& name, PlistValue::Dictionary userInfo)
{
    // A client center of its own, as a sending process has: the service's is the server.
    CPDistributedMessagingCenter client(vellora::kCenterName);
    return client.sendMessageName(name, PlistValue(std::move(userInfo)));
}

bool installedOrInert(const std::string& version, bool expectInstalled)
{
    ChildChecks check;
    makeTemporaryDeviceRoot();
    check.expect(device::installDeviceRoot().ok(), "the device root installs");
    check.expect(device::DeviceFacts::set("cfVersion", version).ok(), "cfVersion " + version + " is taken");
    RunLoop::main().setVirtualClock(true);
    SpringBoardMethods before = springBoardMethods();
    auto report = substrate::loadDynamicLibraries();
    check.expect(report.loaded.size() == 1 && report.failures.empty(), "VelloraComposer loads");
    SpringBoardMethods after = springBoardMethods();

    check.expect((after.init != before.init) == expectInstalled, "init replaced exactly when installed");
    check.expect((after.handleMenuButtonEvent != before.handleMenuButtonEvent) == expectInstalled,
        "_handleMenuButtonEvent replaced exactly when installed");
    check.expect(
        after.dismissVelloraWindow == expectInstalled, "dismissVelloraWindow added exactly when installed");
    check.expect(after.handleVelloraMessage == expectInstalled,
        "handleVelloraMessageNamed:withUserInfo: added exactly when installed");

    auto app = objc::alloc<springboard::SpringBoard>(springboard::SpringBoard::staticClass());
    check.expect(objc::msgSend<id()>(app, sel("init")) == app, "init answers the application object");
    uikit::setUIApp(app);
    check.expect(app->isInitialised(), "SpringBoard's own init ran");
    // Served only when installed; inert, a sender finds no server.
    check.expect(std::filesystem::exists(CPDistributedMessagingCenter::socketPath(vellora::kCenterName))
            == expectInstalled,
        "the messaging center serves exactly when installed");
    // With no composer open, a Home press reaches SpringBoard at once either way.
    objc::msgSend<void()>(app, sel("_handleMenuButtonEvent"));
    check.expect(app->menuButtonPresses().size() == 1, "the Home press reached SpringBoard");
    return check.passed();
}

TEST(ServiceStartupDeathTest, TheVersionGateInstallsFrom847Point2On)
{
    const std::vector<std::pair<std::string, bool>> cases
        = { { "847.2", true }, { "1240.1", true }, { "847.19", false }, { "793", false } };
    for (const auto& [version, installs] : cases) {
        SCOPED_TRACE("cfVersion " + version);
        const std::string given = version;
        const bool expected = installs;
        EXPECT_IN_OWN_PROCESS([&] { return installedOrInert(given, expected); });
    }
}

// SpringBoard's init as some earlier library left it: it records what it was called with
// and whether the service's registration was already in place, and answers an object of
// its own.
id s_initReceiver;
objc::SEL s_initSelector = nullptr;
bool s_registeredBeforePreviousInit = false;
int s_initCalls = 0;
id s_initAnswer;

id recordingInit(const id& self, objc::SEL cmd)
{
    ++s_initCalls;
    s_initReceiver = self;
    s_initSelector = cmd;
    std::size_t before = deliveredCount(vellora::kPostMessageName);
    sendOverTheSocket(vellora::kPostMessageName, { { u"service", u"None of the eight" } });
    s_registeredBeforePreviousInit
        = turnLoopUntil([&] { return deliveredCount(vellora::kPostMessageName) > before; });
    s_initAnswer = objc::alloc<foundation::NSObject>(foundation::NSObject::staticClass());
    return s_initAnswer;
}

bool previousInitRunsAfterTheRegistration()
{
    ChildChecks check;
    makeTemporaryDeviceRoot();
    check.expect(device::installDeviceRoot().ok(), "the device root installs");
    RunLoop::main().setVirtualClock(true);
    objc::Class* springBoard = springboard::SpringBoard::staticClass();
    objc::class_replaceMethod<id>(springBoard, sel("init"), &recordingInit, "@@:");
    check.expect(substrate::loadDynamicLibraries().failures.empty(), "VelloraComposer loads");

    auto app = objc::alloc<springboard::SpringBoard>(springBoard);
    id answer = objc::msgSend<id()>(app, sel("init"));
    check.expect(s_initCalls == 1, "the previous init ran once");
    check.expect(s_initReceiver == app, "the previous init got the same receiver");
    check.expect(s_initSelector == sel("init"), "the previous init got the same selector");
    check.expect(s_registeredBeforePreviousInit, "the registration was in place before the previous init");
    check.expect(answer && answer == s_initAnswer, "the previous init's answer came back unchanged");
    return check.passed();
}

TEST(ServiceStartupDeathTest, ThePreviousInitRunsAfterTheRegistrationAndItsAnswerIsReturned)
{
    EXPECT_IN_OWN_PROCESS(previousInitRunsAfterTheRegistration);
}

// Over the real socket: the post message reaches the handler, which drops it while a
// composer is open; a message of another name reaches no handler and changes nothing.
bool onlyThePostMessageReachesTheHandler()
{
    ChildChecks check;
    LoadedService service = loadService();
    if (!service.composer)
        return false;
    auto& state = service.composer->composeWindowState();
    state.rootController = service.composer->createRootController();
    state.mailComposer = objc::alloc<uikit::UIViewController>(uikit::UIViewController::staticClass());
    service.composer->presentComposer(state.mailComposer);

    const NSString other = u"com.tarnwick.vellora2.other";
    check.expect(sendOverTheSocket(other, { { u"service", u"Mail" } }), "the other message is sent");
    turnLoopUntil([] { return false; });
    RunLoop::main().advance(RunLoop::Seconds(1));
    check.expect(service.composer->composerOpen(), "the other message left the composer open");
    check.expect(deliveredCount(other) == 0, "the other message was delivered to nobody");

    check.expect(
        sendOverTheSocket(vellora::kPostMessageName, { { u"service", u"Mail" } }), "the post is sent");
    check.expect(turnLoopUntil([&] { return deliveredCount(vellora::kPostMessageName) == 1; }),
        "the post was delivered");
    check.expect(service.composer->composerOpen() && !state.previousKeyWindow,
        "the post closes the composer: key window handed back, removal pending");
    RunLoop::main().advance(RunLoop::Seconds(0.5));
    check.expect(
        !service.composer->composerOpen() && !state.composeWindow, "the window is gone half a second later");
    return check.passed();
}

TEST(ServiceStartupDeathTest, OnlyThePostMessageReachesTheHandler)
{
    EXPECT_IN_OWN_PROCESS(onlyThePostMessageReachesTheHandler);
}

} // namespace
} // namespace composer_test
