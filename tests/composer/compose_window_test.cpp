// The compose window of the composer service: its transitions, levels, key window, status
// bar, the Home button and the delayed removal, on the main run loop's virtual clock.

#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"
#include "shared/Names.h"
#include "tests/composer/ComposerHarness.h"

#include <functional>

namespace composer_test {
namespace {

using foundation::PlistValue;
using foundation::RunLoop;
using uikit::UIViewController;
using uikit::UIWindow;

// Set once and kept for the life of the process: the hooks placed in SpringBoard's class remain
// there, so the service is not loaded a second time. The observer functions are plain functions
// and reach the service through this pointer.
LoadedService* s_service = nullptr;

// What SpringBoard's own Home-button handling saw of the screen, press by press: whether a
// window above the normal level was still showing.
std::vector<bool> s_pressSawComposeWindow;

// Looks through all windows instead of asking the service, so it reports what is on the screen and
// not what the service believes. A window exactly at the normal level does not count.
bool composeLevelWindowVisible()
{
    for (const auto& window : UIWindow::allWindows())
        if (!window->isHidden() && window->windowLevel() > uikit::UIWindowLevelNormal)
            return true;
    return false;
}

// SpringBoard's implementation from before the observer took its place. It must be set before the
// first press, since the observer calls through it.
objc::TypedIMP<void> s_ownHandleMenuButtonEvent = nullptr;
void observingHandleMenuButtonEvent(const id& self, objc::SEL cmd)
{
    // Recorded before the press is passed on, so the entry describes the screen as SpringBoard
    // finds it.
    s_pressSawComposeWindow.push_back(composeLevelWindowVisible());
    s_ownHandleMenuButtonEvent(self, cmd);
}

// Whether the compose window was key each time the service read the status bar.
std::vector<bool> s_orientationReadWhileComposeWindowKey;

// Answers through the C++ method and not by a message send, which would arrive at this observer
// again. It reads the service's state and so needs `s_service` to be set.
std::int32_t observingStatusBarOrientation(const id& self, objc::SEL)
{
    const auto& window = s_service->composer->composeWindowState().composeWindow;
    s_orientationReadWhileComposeWindowKey.push_back(window && window->isKeyWindow());
    return static_cast<uikit::UIApplication&>(*self).statusBarOrientation();
}

// A responder that has the keyboard and counts how often it was told to give it up.
class CountingResponder : public uikit::UIResponder {
public:
    // Returns true, which means that it agrees to give up the keyboard.
    bool resignFirstResponder() override
    {
        ++resignCount;
        return true;
    }
    int resignCount = 0;
};

// What the tests compare of a moment: the compose window, the service's slots and the home screen,
// read together so that one comparison catches a half-finished transition.
struct Snapshot {
    bool windowShown = false;
    bool windowKey = false;
    bool composerSet = false;
    bool previousKeyWindowHeld = false;
    bool homeScreenKey = false;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Snapshot& s)
    {
        return out << "{windowShown " << s.windowShown << ", windowKey " << s.windowKey << ", composerSet "
                   << s.composerSet << ", previousKeyWindowHeld " << s.previousKeyWindowHeld
                   << ", homeScreenKey " << s.homeScreenKey << "}";
    }
};

// At rest: no window shown, no slot filled, and the home screen is key.
const Snapshot kClosed { false, false, false, false, true };
// The compose window is key, and the window that was key before it is held so that it can get that
// role back.
const Snapshot kOpen { true, true, true, true, false };
// The half second after a social sheet: the window still shows, but the key role has gone back
// already and the composer slot is empty, so a new composer may be opened.
const Snapshot kClosingNoComposer { true, false, false, false, true };
// The same half second after mail, a message or a forced close. The slot is still filled, so the
// service counts as open and drops requests until the removal has run.
const Snapshot kClosingComposerSet { true, false, true, false, true };

class ComposeWindowTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Installing the observers twice would make the saved implementation the observer itself,
        // and a press would then call itself without end.
        if (s_service)
            return;
        // Observers of SpringBoard, in place before the service hooks it.
        objc::Class* springBoard = springboard::SpringBoard::staticClass();
        // The returned implementation is kept so that presses still reach SpringBoard. The type
        // string stands for a void result, the object and the selector.
        s_ownHandleMenuButtonEvent = objc::class_replaceMethod<void>(
            springBoard, sel("_handleMenuButtonEvent"), &observingHandleMenuButtonEvent, "v@:");
        // Gives SpringBoard's class its own method for this selector, which message sends find
        // before an inherited one. The result is a 32-bit integer, hence the "i".
        objc::class_addMethod<std::int32_t>(
            springBoard, sel("statusBarOrientation"), &observingStatusBarOrientation, "i@:");
        s_service = new LoadedService(loadService());
    }

    void SetUp() override
    {
        // Fatal, because the calls that follow use the pointer.
        ASSERT_NE(s_service->composer, nullptr) << "VelloraComposer did not load";
        closeEverything();
        setFact("locked", "false");
        setFact("frontAppOrientation", "1");
        app()->setStatusBarOrientation(uikit::UIInterfaceOrientationPortrait);
        // Cleared after closing, so that what closing the previous test's composer may have
        // recorded does not count for this one.
        s_pressSawComposeWindow.clear();
        s_orientationReadWhileComposeWindowKey.clear();
    }

    void TearDown() override { closeEverything(); }

    static const ComposerInterface& composer() { return *s_service->composer; }
    static ComposeWindowState& state() { return composer().composeWindowState(); }
    static const Ref<springboard::SpringBoard>& app() { return s_service->app; }
    static const Ref<UIWindow>& homeScreen() { return app()->homeScreenWindow(); }

    static void setFact(const std::string& key, const std::string& value)
    {
        // In a helper, a failed ASSERT returns from the helper alone; the calling test goes on,
        // marked as failed.
        ASSERT_TRUE(device::DeviceFacts::set(key, value).ok());
    }

    // Moves the virtual clock and runs what falls due on the way, so the delays take no real time
    // and can be tested to the hundredth of a second.
    static void advance(double seconds) { RunLoop::main().advance(RunLoop::Seconds(seconds)); }

    // Whatever is open closes the way the person would close it; pending removals run.
    void closeEverything()
    {
        // Lets a removal that is already pending finish first. A composer that is merely closing
        // would otherwise look open and be given a second removal.
        advance(1);
        if (composer().composerOpen()) {
            composer().scheduleWindowDismissal(app());
            advance(1);
        }
        // The expected snapshots start from a key home screen, and a test may have left the key
        // role elsewhere.
        homeScreen()->makeKeyWindow();
    }

    static Ref<UIViewController> plainController()
    {
        return objc::alloc<UIViewController>(UIViewController::staticClass());
    }

    // A composer opened the way the social branch opens its sheet: stored without an
    // owner of the service's own, then presented.
    objc::WeakRef<UIViewController> openSocial()
    {
        // The local reference is the only strong one until the sheet is presented. After the
        // return only the presentation keeps it alive, so the weak reference handed back shows
        // when it was dismissed.
        auto sheet = plainController();
        state().socialComposer = sheet;
        composer().presentComposer(sheet);
        return sheet;
    }

    // A composer opened the way the mail branch does: root controller first, composer owned.
    objc::WeakRef<UIViewController> openMail()
    {
        // Comes before the composer because the completion messages go to this root controller, as
        // finishMail shows.
        state().rootController = composer().createRootController();
        auto mail = plainController();
        state().mailComposer = mail;
        composer().presentComposer(mail);
        return mail;
    }

    objc::WeakRef<UIViewController> openMessage()
    {
        state().rootController = composer().createRootController();
        auto message = plainController();
        state().messageComposer = message;
        composer().presentComposer(message);
        return message;
    }

    // The social sheet's completion action: the sheet goes, then the window closes.
    void finishSocial()
    {
        objc::msgSend<void(bool, uikit::CompletionBlock)>(state().socialComposer.lock(),
            sel("dismissViewControllerAnimated:completion:"), true, uikit::CompletionBlock());
        // The slot is emptied before the dismissal is scheduled. That makes this path end in
        // kClosingNoComposer, where the mail and message paths leave their slot filled.
        state().socialComposer.reset();
        composer().scheduleWindowDismissal(app());
    }

    void finishMail()
    {
        // Sent to the root controller as the mail composer would send it to its delegate. The 2 is
        // the value of MFMailComposeResultSent.
        objc::msgSend<void(id, std::int32_t, id)>(state().rootController,
            sel("mailComposeController:didFinishWithResult:error:"), state().mailComposer, 2, nullptr);
    }

    void finishMessage()
    {
        // The message counterpart, which carries no error argument. Here "sent" is 1, not 2.
        objc::msgSend<void(id, std::int32_t)>(state().rootController,
            sel("messageComposeViewController:didFinishWithResult:"), state().messageComposer, 1);
    }

    // A share request as the messaging center hands it to the service.
    void sendRequest(PlistValue::Dictionary request)
    {
        id answer = objc::msgSend<id(foundation::NSString, PlistValue)>(app(),
            sel("handleVelloraMessageNamed:withUserInfo:"), vellora::kPostMessageName,
            PlistValue(std::move(request)));
        // The service gives no answer, whether it serves the request or drops it.
        EXPECT_EQ(answer, nullptr);
    }

    // Goes through the message send so that the service's hook and the observer both take part; a
    // direct C++ call would pass them by.
    void pressHome() { objc::msgSend<void()>(app(), sel("_handleMenuButtonEvent")); }

    Snapshot snapshot() const
    {
        Snapshot s;
        // The window is null once it has been removed, so a missing one counts as neither shown
        // nor key.
        const auto& window = state().composeWindow;
        s.windowShown = window && !window->isHidden();
        s.windowKey = window && window->isKeyWindow();
        s.composerSet = composer().composerOpen();
        s.previousKeyWindowHeld = state().previousKeyWindow != nullptr;
        s.homeScreenKey = homeScreen()->isKeyWindow();
        return s;
    }
};

TEST_F(ComposeWindowTest, TransitionsOfTheComposeWindow)
{
    // `reach` brings the window into the starting state and `event` is the transition under test.
    // The snapshots are taken at once and half a second later, when the removal has run.
    struct Row {
        const char* name;
        std::function<void(ComposeWindowTest&)> reach;
        std::function<void(ComposeWindowTest&)> event;
        Snapshot afterEvent;
        Snapshot afterHalfSecond;
    };
    auto nothing = [](ComposeWindowTest&) {};
    const std::vector<Row> rows = {
        { "Closed, composer request served", nothing, [](auto& t) { t.openMail(); }, kOpen, kOpen },
        { "Open, social composer finishes", [](auto& t) { t.openSocial(); },
            [](auto& t) { t.finishSocial(); }, kClosingNoComposer, kClosed },
        { "Open, mail composer finishes", [](auto& t) { t.openMail(); }, [](auto& t) { t.finishMail(); },
            kClosingComposerSet, kClosed },
        { "Open, message composer finishes", [](auto& t) { t.openMessage(); },
            [](auto& t) { t.finishMessage(); }, kClosingComposerSet, kClosed },
        { "Open, new share request", [](auto& t) { t.openSocial(); },
            [](auto& t) {
                // Dropped because a composer is open, yet not without effect: it starts the
                // closing of that composer.
                t.sendRequest({ { u"service", u"Notes" }, { u"text", u"dropped" } });
            },
            kClosingComposerSet, kClosed },
        { "Open, Home press", [](auto& t) { t.openMessage(); }, [](auto& t) { t.pressHome(); },
            kClosingComposerSet, kClosed },
        { "Closing without composer, composer request served",
            [](auto& t) {
                // finishSocial leaves the slot empty, so the second sheet can be presented while
                // the first removal is pending. The row ends open because that removal is
                // cancelled.
                t.openSocial();
                t.finishSocial();
            },
            [](auto& t) { t.openSocial(); }, kOpen, kOpen },
        { "Closing with composer set, new share request",
            [](auto& t) {
                // Here the slot is still filled, so the request that follows meets an open
                // composer although the window is already closing.
                t.openMail();
                t.finishMail();
            },
            [](auto& t) {
                // A mail request, but none is opened: the state is the same after it, and half a
                // second later everything is gone.
                t.sendRequest({ { u"service", u"Mail" } });
            },
            kClosingComposerSet, kClosed },
        { "Closing, the delay ends",
            [](auto& t) {
                // The event is the half second itself, so the first snapshot is closed already.
                // The second shows that nothing else happens in the next half second.
                t.openMail();
                t.finishMail();
            },
            [](auto&) { advance(0.5); }, kClosed, kClosed },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        closeEverything();
        row.reach(*this);
        row.event(*this);
        // Taken before the clock moves, so it shows what the event changes at once: the key role
        // goes back without waiting for the removal.
        EXPECT_EQ(snapshot(), row.afterEvent);
        advance(0.5);
        EXPECT_EQ(snapshot(), row.afterHalfSecond);
    }
}

TEST_F(ComposeWindowTest, ARequestWhileAComposerIsOpenIsDroppedAndTheWindowGoesHalfASecondLater)
{
    auto mail = openMail();
    advance(2); // an open composer stays open
    EXPECT_EQ(snapshot(), kOpen);

    sendRequest({ { u"service", u"Twitter" }, { u"text", u"not posted" } });
    // The slot still holds the same composer, so the request replaced nothing.
    EXPECT_EQ(state().mailComposer, mail.lock());
    EXPECT_TRUE(state().socialComposer.expired());

    // The boundary from both sides: the window is still there at 0.49 seconds and gone at 0.5.
    advance(0.49);
    EXPECT_TRUE(state().composeWindow && !state().composeWindow->isHidden());
    advance(0.01);
    EXPECT_EQ(snapshot(), kClosed);
    // The slot and the presentation have both let go of the composer; a reference left behind in
    // either would keep it alive.
    EXPECT_TRUE(mail.expired());
    advance(1);
    EXPECT_EQ(snapshot(), kClosed);
}

TEST_F(ComposeWindowTest, AComposerWithinHalfASecondOfASocialOneReusesTheWindow)
{
    auto firstSheet = openSocial();
    // Weak, so that the test itself does not keep the old root controller alive and hide a leak.
    objc::WeakRef<UIViewController> firstRoot = state().rootController;
    // A raw pointer used to recognise the window without becoming an owner of it.
    UIWindow* window = state().composeWindow.get();
    finishSocial();
    advance(0.3);
    EXPECT_FALSE(window->isHidden());

    auto secondSheet = openSocial();
    EXPECT_EQ(state().composeWindow.get(), window);
    EXPECT_FALSE(window->isHidden());
    // The window is reused but its content is not: the second presentation brings a new root
    // controller and frees the first, along with its sheet.
    EXPECT_TRUE(firstRoot.expired());
    EXPECT_TRUE(firstSheet.expired());
    EXPECT_EQ(state().rootController->presentedViewController(), secondSheet.lock());

    // The pending removal was cancelled: the window stays.
    advance(1);
    // The first removal was due 0.2 seconds into this second. Had it still been pending, the
    // window would have gone with the second sheet in it.
    EXPECT_EQ(snapshot(), kOpen);
    EXPECT_EQ(state().composeWindow.get(), window);
}

TEST_F(ComposeWindowTest, TheWindowStandsAtTheAlertLevelWhenLockedAndAtTheStatusBarOtherwise)
{
    const std::vector<std::pair<std::string, double>> cases
        = { { "false", uikit::UIWindowLevelStatusBar }, { "true", uikit::UIWindowLevelAlert } };
    for (const auto& [locked, level] : cases) {
        SCOPED_TRACE("locked " + locked);
        closeEverything();
        // Set before opening, because the level is checked right after the presentation.
        setFact("locked", locked);
        openMail();
        EXPECT_EQ(state().composeWindow->windowLevel(), level);
    }
}

TEST_F(ComposeWindowTest, TheComposerIsPresentedAnimatedByTheRootControllerOfTheKeyWindow)
{
    auto mail = openMail();
    EXPECT_EQ(state().composeWindow->rootViewController(), state().rootController);
    EXPECT_EQ(state().rootController->presentedViewController(), mail.lock());
    EXPECT_TRUE(mail.lock()->wasPresentedAnimated());
    // Remembered so that the key role can return to it when the composer closes.
    EXPECT_EQ(state().previousKeyWindow, homeScreen());
    EXPECT_EQ(state().composeWindow->frame(), uikit::CGRectMake(0, 0, 320, 568));
    // No background colour leaves the window transparent, so what lies below stays visible around
    // the sheet.
    EXPECT_EQ(state().composeWindow->backgroundColor(), nullptr);
}

TEST_F(ComposeWindowTest, TheStatusBarFollowsTheFrontAppAndIsRestoredAfterRemoval)
{
    // Differs from the front app's orientation, so the saved value and the applied one cannot be
    // confused.
    app()->setStatusBarOrientation(uikit::UIInterfaceOrientationPortraitUpsideDown);
    setFact("frontAppOrientation", "3");
    openMail();
    // One read, made when the compose window was already key. The comparison fixes both the number
    // of reads and their place in the order of steps.
    EXPECT_EQ(s_orientationReadWhileComposeWindowKey, std::vector<bool> { true });
    EXPECT_EQ(state().savedStatusBarOrientation, uikit::UIInterfaceOrientationPortraitUpsideDown);
    EXPECT_EQ(app()->statusBarOrientation(), 3);

    setFact("frontAppOrientation", "4"); // the app in front turns meanwhile
    finishMail();
    advance(0.5);
    // The removal puts back the saved value and does not ask the front app again, which by now
    // reports 4.
    EXPECT_EQ(app()->statusBarOrientation(), uikit::UIInterfaceOrientationPortraitUpsideDown);
    // The removal leaves the saved value in place; a removal that runs later uses it again.
    EXPECT_EQ(state().savedStatusBarOrientation, uikit::UIInterfaceOrientationPortraitUpsideDown);

    // Each presentation takes the value anew.
    app()->setStatusBarOrientation(uikit::UIInterfaceOrientationLandscapeLeft);
    openMessage();
    EXPECT_EQ(state().savedStatusBarOrientation, uikit::UIInterfaceOrientationLandscapeLeft);
}

TEST_F(ComposeWindowTest, ASecondRemovalFindsEverythingGoneAndSetsTheStatusBarAgain)
{
    app()->setStatusBarOrientation(uikit::UIInterfaceOrientationPortraitUpsideDown);
    openMail();
    finishMail();
    advance(0.2);
    // At 0.2 seconds the slot is still filled, so this press is held back and schedules its own
    // removal for 0.7. The first remains due at 0.5.
    pressHome(); // still composer open: a second removal and a repeated press
    advance(0.3);
    EXPECT_EQ(snapshot(), kClosed);
    // Changed between the two removals, so that the effect of the second one can be seen.
    app()->setStatusBarOrientation(uikit::UIInterfaceOrientationLandscapeRight);
    advance(0.2);
    EXPECT_EQ(app()->statusBarOrientation(), uikit::UIInterfaceOrientationPortraitUpsideDown);
    // One entry: the original press did not reach SpringBoard, and its repetition found no compose
    // window.
    EXPECT_EQ(s_pressSawComposeWindow, std::vector<bool> { false });
}

TEST_F(ComposeWindowTest, AHomePressWithoutAComposerReachesSpringBoardAtOnce)
{
    std::size_t before = app()->menuButtonPresses().size();
    double now = RunLoop::main().now();
    pressHome();
    // The list of presses is bounded, so at its limit a new press leaves the size as it was; hence
    // the minimum.
    ASSERT_EQ(app()->menuButtonPresses().size(),
        std::min(before + 1, springboard::SpringBoard::kKeptMenuButtonPresses));
    // The same time as before the press, so nothing was delayed.
    EXPECT_EQ(app()->menuButtonPresses().back().uptime, now);
    EXPECT_EQ(s_pressSawComposeWindow, std::vector<bool> { false });
}

TEST_F(ComposeWindowTest, AHomePressWhileComposingClosesFirstAndRepeatsThePressHalfASecondLater)
{
    auto sheet = openSocial();
    auto* responder = new CountingResponder;
    Ref<CountingResponder> keyboard(responder);
    // The object comes from plain `new` and not from objc::alloc, so its class has to be set by
    // hand before messages can be sent to it.
    keyboard->setIsa(uikit::UIResponder::staticClass());
    state().composeWindow->setFirstResponder(keyboard);
    std::size_t before = app()->menuButtonPresses().size();
    double now = RunLoop::main().now();

    pressHome();
    // The press is held back. If SpringBoard handled it now, it would do so with the compose
    // window still showing.
    EXPECT_EQ(app()->menuButtonPresses().size(), before);
    EXPECT_EQ(snapshot(), kClosingComposerSet);
    EXPECT_EQ(keyboard->resignCount, 1);

    advance(0.5);
    EXPECT_EQ(snapshot(), kClosed);
    EXPECT_TRUE(sheet.expired()); // dismissed; the service never owned it
    // Exactly one press arrives, and it finds no compose window. This is why the removal has to
    // run before the press is repeated.
    ASSERT_EQ(s_pressSawComposeWindow, std::vector<bool> { false });
    // The repeated press carries the time of its delivery, not that of the original press.
    EXPECT_EQ(app()->menuButtonPresses().back().uptime, now + 0.5);
}

} // namespace
} // namespace composer_test
