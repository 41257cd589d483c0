// The eight actions of the bundle as the ActionMenu host of this process sees them: what
// the load step registers, when each entry is offered, and what a pick sends.

#include "platform/actionmenu/internal/ActionMenuHost.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIMenuController.h"
#include "platform/uikit/UITextView.h"
#include "tests/support/ScratchDevice.h"

#include <gtest/gtest.h>

using actionmenu::ActionMenuHost;
using objc::id;
using foundation::NSString;
using foundation::PlistValue;
using foundation::SEL;

namespace {

// The order matters: lists of offered actions are compared as joined text, so this must follow the
// order in which the load step registers the entries, as the table in the first test does.
const std::vector<std::string> kAllActions = { "sendToTwitter:", "sendToFacebook:", "sendToSinaWeibo:",
    "sendToTencentWeibo:", "sendToMail:", "sendToMessage:", "sendToNotes:", "sendToReminders:" };

// Turns a list into one line, so a failed comparison prints both lists whole and a wrong order
// fails as a wrong word does. { "a:", "b:" } gives "a: b:", and an empty list gives "".
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Asks the host for the menu of this responder, with the shared menu controller as the sender, and
// reduces each entry to its selector name in menu order. The responder may be null, as the last
// test passes it.
std::vector<std::string> offeredActions(const id& responder)
{
    std::vector<std::string> actions;
    for (const auto& entry :
        ActionMenuHost::menuForResponder(responder, uikit::UIMenuController::sharedMenuController()))
        actions.push_back(objc::sel_getName(entry.item->action()));
    return actions;
}

// What the capture method received, recorded by a text view subclass that stands in for it.
struct SentRequest {
    id responder;
    id sender;
    std::string service;
};
// Global because the method that fills it is a plain function with no state of its own. It is not
// emptied by the fixture, so a test clears it before each pick it wants to count.
std::vector<SentRequest> s_sent;

// The parameters after the selector must agree with the types given to class_addMethod and with
// the encoding "v@:@@": void result, self, selector, then two objects.
void recordSendIMP(const id& self, SEL, id sender, NSString service)
{
    s_sent.push_back({ self, sender, service.UTF8String() });
}

foundation::Ref<uikit::UITextView> recordingTextView()
{
    // Kept in a static so that the class name is defined once per process, however often a view is
    // asked for.
    static objc::Class* cls = [] {
        objc::Class* c = objc::objc_defineClass("RecordingTextView", uikit::UITextView::staticClass());
        objc::class_addMethod<void, id, NSString>(
            c, objc::sel_registerName("sendDictionaryFromSender:ofService:"), &recordSendIMP, "v@:@@");
        return c;
    }();
    // The view is built as an ordinary text view with a selection, and then its class is switched.
    // The C++ object stays a UITextView, while a message sent to it finds the recording method
    // before an inherited one.
    auto view = uikit::UITextView::textViewWithSelectedText(u"hello");
    view->setIsa(cls);
    return view;
}

class ActionMenuTest : public ::testing::Test {
protected:
    // The device is created before the plug-ins load, so that they start on the scratch root. What
    // they register stays with the host for the whole suite, which is why loading happens here and
    // not in SetUp.
    static void SetUpTestSuite()
    {
        s_device = new vellora::test::ScratchDevice;
        for (const auto& load : ActionMenuHost::loadPlugins())
            ASSERT_TRUE(load.error.empty()) << load.bundle << ": " << load.error;
    }
    static void TearDownTestSuite()
    {
        delete s_device;
        s_device = nullptr;
    }

    void SetUp() override { resetDevice(); }

    // Brings the device to the state in which each of the eight services is available: four
    // accounts, mail, text and attachments, and settings with nothing switched off. Tests then
    // take away what they need gone.
    static void resetDevice()
    {
        for (auto [key, value] : { std::pair { "socialAccounts", "Twitter,Facebook,SinaWeibo,TencentWeibo" },
                 { "canSendMail", "true" }, { "canSendText", "true" }, { "canSendAttachments", "true" } })
            s_device->setFact(key, value);
        setSettings(PlistValue());
    }

    // Writes the settings file and lets the bundle read it through the real notification.
    static void setSettings(const PlistValue& settings)
    {
        // The file goes first: the post carries no settings (its user info is null), so an
        // observer has to find the new ones on disk.
        s_device->writeSettings(settings);
        auto& loop = foundation::RunLoop::main();
        loop.runPending();
        foundation::CFNotificationCenterPostNotification(
            foundation::CFNotificationCenterGetDarwinNotifyCenter(),
            u"com.booleanmagic.ActionMenu.settingschange", nullptr, nullptr, true);
        // The bundle's observer and ours see the same post.
        static bool s_arrived = false;
        // The static initializer adds the observer once per process; adding it on each call would
        // pile up callbacks. The lambda captures nothing, since it must convert to a function
        // pointer, so the flag travels as the observer pointer, and being static it outlives the
        // registration.
        static bool observing = [] {
            foundation::CFNotificationCenterAddObserver(
                foundation::CFNotificationCenterGetDarwinNotifyCenter(), &s_arrived,
                [](foundation::CFNotificationCenterRef, void* flag, const NSString&, const void*,
                    const PlistValue*) { *static_cast<bool*>(flag) = true; },
                u"com.booleanmagic.ActionMenu.settingschange", nullptr,
                foundation::CFNotificationSuspensionBehaviorDeliverImmediately);
            return true;
        }();
        (void)observing;
        // The flag is still true from the call before. Without this reset the wait below would end
        // at once, before the new settings had been delivered.
        s_arrived = false;
        ASSERT_TRUE(loop.runUntil([] { return s_arrived; }, std::chrono::seconds(30)));
    }

    static vellora::test::ScratchDevice* s_device;
};

// The declaration in the class is not a definition, so the static member needs this one.
vellora::test::ScratchDevice* ActionMenuTest::s_device = nullptr;

} // namespace

TEST_F(ActionMenuTest, TheLoadStepRegistersTheEightActionsInOrderWithTitlesAndImages)
{
    struct Row {
        const char* action;
        const char* canPerform;
        const char* title;
    };
    const Row rows[] = { { "sendToTwitter:", "canSendToTwitter:", "Twitter" },
        { "sendToFacebook:", "canSendToFacebook:", "Facebook" },
        { "sendToSinaWeibo:", "canSendToSinaWeibo:", "Sina Weibo" },
        { "sendToTencentWeibo:", "canSendToTencentWeibo:", "Tencent Weibo" },
        { "sendToMail:", "canSendToMail:", "Mail" }, { "sendToMessage:", "canSendToMessage:", "Messages" },
        { "sendToNotes:", "canSendToNotes:", "Notes" },
        { "sendToReminders:", "canSendToReminders:", "Reminders" } };
    const auto& registrations = ActionMenuHost::registrations();
    // Fatal on a mismatch, because the loop indexes the registrations by table row.
    ASSERT_EQ(registrations.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].action);
        const auto& entry = registrations[i];
        EXPECT_STREQ(objc::sel_getName(entry.item->action()), rows[i].action);
        EXPECT_STREQ(objc::sel_getName(entry.canPerform), rows[i].canPerform);
        EXPECT_EQ(entry.item->title().UTF8String(), rows[i].title);
        EXPECT_EQ(entry.plugin.UTF8String(), "Vellora");
        // The device's screen has scale 2.0: the "@2x.png" images.
        ASSERT_TRUE(entry.item->image() && entry.item->image()->isKindOfClass(uikit::UIImage::staticClass()));
        // The cast is unchecked; the assertion just before it, on presence and class, is what
        // makes it valid.
        auto size = static_cast<const uikit::UIImage&>(*entry.item->image()).size();
        EXPECT_EQ(size.width, 58u);
        EXPECT_EQ(size.height, 58u);
    }
}

TEST_F(ActionMenuTest, EachEntryIsOfferedWhenEnabledWhenTheResponderCanCopyAndWhenTheServiceIsThere)
{
    // One state of the world and the menu it gives. The facts are laid over the reset device, the
    // settings replace the reset ones, and canCopy is set on the view; expected is in registration
    // order.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> facts;
        PlistValue settings;
        bool canCopy;
        std::vector<std::string> expected;
    };
    PlistValue someDisabled;
    someDisabled.setObjectForKey(u"AMPluginEnabled-VLFacebook", false);
    someDisabled.setObjectForKey(u"AMPluginEnabled-VLNotes", false);
    // The action and the service say "Message", but the settings key that counts is "VLMessages".
    // The two plists differ in that one letter and pin down which spelling is read.
    PlistValue singularMessageKey;
    singularMessageKey.setObjectForKey(u"AMPluginEnabled-VLMessage", false);
    PlistValue pluralMessageKey;
    pluralMessageKey.setObjectForKey(u"AMPluginEnabled-VLMessages", false);
    // Message needs text or attachments: with one of the two gone it is still offered, and with
    // both false it disappears. With accounts "Facebook,TencentWeibo", Twitter and Sina Weibo drop
    // out and six of the eight entries remain.
    const Case cases[] = {
        { "everything there", {}, PlistValue(), true, kAllActions },
        { "a responder that cannot copy offers nothing", {}, PlistValue(), false, {} },
        { "disabled actions are not offered", {}, someDisabled, true,
            { "sendToTwitter:", "sendToSinaWeibo:", "sendToTencentWeibo:", "sendToMail:", "sendToMessage:",
                "sendToReminders:" } },
        { "the singular Message key has no effect", {}, singularMessageKey, true, kAllActions },
        { "the plural Message key switches Message", {}, pluralMessageKey, true,
            { "sendToTwitter:", "sendToFacebook:", "sendToSinaWeibo:", "sendToTencentWeibo:", "sendToMail:",
                "sendToNotes:", "sendToReminders:" } },
        { "social services follow the accounts", { { "socialAccounts", "Facebook,TencentWeibo" } },
            PlistValue(), true,
            { "sendToFacebook:", "sendToTencentWeibo:", "sendToMail:", "sendToMessage:", "sendToNotes:",
                "sendToReminders:" } },
        { "Mail follows canSendMail", { { "canSendMail", "false" } }, PlistValue(), true,
            { "sendToTwitter:", "sendToFacebook:", "sendToSinaWeibo:", "sendToTencentWeibo:",
                "sendToMessage:", "sendToNotes:", "sendToReminders:" } },
        { "Message on attachments when text cannot be sent", { { "canSendText", "false" } }, PlistValue(),
            true, kAllActions },
        { "Message on text without attachments", { { "canSendAttachments", "false" } }, PlistValue(), true,
            kAllActions },
        { "Notes and Reminders whenever enabled",
            { { "socialAccounts", "none" }, { "canSendMail", "false" }, { "canSendText", "false" },
                { "canSendAttachments", "false" } },
            PlistValue(), true, { "sendToNotes:", "sendToReminders:" } },
        { "...and not when the responder cannot copy",
            { { "socialAccounts", "none" }, { "canSendMail", "false" } }, PlistValue(), false, {} },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Facts stay on the device until they are set again. Without this, canSendMail "false"
        // from one case would hide Mail in the next.
        resetDevice();
        for (auto [key, value] : testCase.facts)
            s_device->setFact(key, value);
        setSettings(testCase.settings);
        auto view = uikit::UITextView::textViewWithSelectedText(u"some text");
        view->setCanCopy(testCase.canCopy);
        EXPECT_EQ(joined(offeredActions(view)), joined(testCase.expected));
    }
}

TEST_F(ActionMenuTest, PickingAnEntrySendsTheCaptureOnceWithTheHostsSender)
{
    // These are the service names the capture method receives, in menu order. They are neither the
    // titles ("Messages", "Sina Weibo") nor the selectors.
    const char* services[]
        = { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo", "Mail", "Message", "Notes", "Reminders" };
    auto view = recordingTextView();
    auto menu = ActionMenuHost::menuForResponder(view, uikit::UIMenuController::sharedMenuController());
    ASSERT_EQ(menu.size(), std::size(services));
    for (std::size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(services[i]);
        // Emptied before each pick, so that a size of one afterwards means this pick sent the
        // message exactly once.
        s_sent.clear();
        id sender = uikit::UIMenuController::sharedMenuController();
        ActionMenuHost::pickEntry(menu[i], view, sender);
        ASSERT_EQ(s_sent.size(), 1u);
        EXPECT_EQ(s_sent[0].responder, id(view));
        EXPECT_EQ(s_sent[0].sender, sender);
        EXPECT_EQ(s_sent[0].service, services[i]);
    }
}

TEST_F(ActionMenuTest, AnObjectThatDoesNotAnswerTheCanPerformSelectorsIsOfferedNothing)
{
    // A bare NSObject has none of the can-perform methods, so the host has to leave the entries
    // out instead of sending a message the object does not answer. A null responder gives an empty
    // menu in the same way.
    auto plain = objc::alloc<foundation::NSObject>(foundation::NSObject::staticClass());
    EXPECT_EQ(joined(offeredActions(plain)), "");
    EXPECT_EQ(joined(offeredActions(nullptr)), "");
}
