// The ActionMenu host's registration operation and its menu building, with actions a
// test registers itself.

#include "platform/actionmenu/internal/ActionMenuHost.h"
#include "platform/device/DeviceRoot.h"
#include "platform/uikit/UIMenuController.h"
#include "platform/uikit/UIResponder.h"
#include "tools/common/TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>

using actionmenu::ActionMenuHost;
using objc::id;
using foundation::NSString;
using foundation::SEL;

namespace {

// The selectors that reached the test's methods, in order. The functions below all append to it,
// so it must be cleared before a new phase is compared.
std::vector<std::string> s_calls;

// One function can stand behind several selectors: it records the selector it was called by, so
// hostCanA: and hostCanC: stay apart in s_calls. The comma expression records first and then
// answers true.
bool answerYes(const id&, SEL cmd, id)
{
    return s_calls.push_back(objc::sel_getName(cmd)), true;
}
bool answerNo(const id&, SEL cmd, id)
{
    return s_calls.push_back(objc::sel_getName(cmd)), false;
}
// Notes whether a sender came along, so that a pick which dropped it would show in the record.
void act(const id&, SEL cmd, id sender)
{
    s_calls.push_back(std::string(objc::sel_getName(cmd)) + (sender ? " with sender" : ""));
}

// Registers by message, under the plug-in name HostTest, and answers the menu item or nil. A null
// action or canPerform goes out as a null selector, which is how the refusals are tried; the title
// must not be null.
id registerAction(const char* action, const char* title, const char* canPerform)
{
    return objc::msgSend<id(SEL, NSString, SEL, NSString)>(uikit::UIMenuController::sharedMenuController(),
        objc::sel_registerName("registerAction:title:canPerform:forPlugin:"),
        action ? objc::sel_registerName(action) : nullptr, NSString::fromUTF8(title),
        canPerform ? objc::sel_registerName(canPerform) : nullptr, NSString(u"HostTest"));
}

} // namespace

TEST(ActionMenuHost, RegisteredEntriesAreOfferedInOrderWhenTheirTestAnswersYes)
{
    ActionMenuHost::install();
    // A responder class made for this test. Of the four actions registered below it implements
    // hostDoC: alone, and of their tests all but hostCanD:.
    objc::Class* cls = objc::objc_defineClass("HostTestResponder", uikit::UIResponder::staticClass());
    // The encoding reads: a char-sized answer, then the receiver, the selector and one object. The
    // action below has v, for no answer. Each must agree with the function it stands beside.
    objc::class_addMethod<bool, id>(cls, objc::sel_registerName("hostCanA:"), &answerYes, "c@:@");
    objc::class_addMethod<bool, id>(cls, objc::sel_registerName("hostCanB:"), &answerNo, "c@:@");
    objc::class_addMethod<bool, id>(cls, objc::sel_registerName("hostCanC:"), &answerYes, "c@:@");
    objc::class_addMethod<void, id>(cls, objc::sel_registerName("hostDoC:"), &act, "v@:@");

    EXPECT_TRUE(registerAction("hostDoA:", "A", "hostCanA:"));
    EXPECT_TRUE(registerAction("hostDoB:", "B", "hostCanB:"));
    id itemC = registerAction("hostDoC:", "C", "hostCanC:");
    ASSERT_TRUE(itemC);
    EXPECT_TRUE(registerAction("hostDoD:", "D", "hostCanD:")); // the responder does not answer it
    // An entry needs both an action and a test. Without either one nil comes back and nothing is
    // kept: six calls, four registrations.
    EXPECT_FALSE(registerAction(nullptr, "E", "hostCanA:"));
    EXPECT_FALSE(registerAction("hostDoF:", "F", nullptr));
    // The item serves as its own image, a value easy to recognize when the menu entry is asked for
    // its image later.
    objc::msgSend<void(id)>(itemC, objc::sel_registerName("setImage:"), itemC);
    EXPECT_EQ(ActionMenuHost::registrations().size(), 4u);

    auto responder = objc::alloc<uikit::UIResponder>(cls);
    id sender = uikit::UIMenuController::sharedMenuController();
    auto menu = ActionMenuHost::menuForResponder(responder, sender);
    // A and C remain: B's test says no and D's is not implemented. A is offered although the
    // responder has no hostDoA:, so building the menu depends on the test and not on the action.
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].item->title(), NSString(u"A"));
    EXPECT_EQ(menu[1].item->title(), NSString(u"C"));
    EXPECT_EQ(menu[1].item->image(), itemC);
    // The shared controller holds the same two items once the menu is built.
    EXPECT_EQ(uikit::UIMenuController::sharedMenuController()->menuItems().size(), 2u);
    // Each implemented test was asked once, in the order of registration, and no action ran while
    // the menu was being built.
    EXPECT_EQ(s_calls, (std::vector<std::string> { "hostCanA:", "hostCanB:", "hostCanC:" }));

    s_calls.clear();
    ActionMenuHost::pickEntry(menu[1], responder, sender);
    ActionMenuHost::pickEntry(menu[0], responder, sender); // hostDoA: is not there: nothing happens
    EXPECT_EQ(s_calls, (std::vector<std::string> { "hostDoC: with sender" }));
}

TEST(ActionMenuHost, APlugInOthersCouldChangeIsSkippedAndToldWhy)
{
    namespace fs = std::filesystem;
    vellora::TemporaryFolder root("vellora-host");
    // Must come before the plug-ins' path is resolved, so that it lies under the temporary root.
    device::DeviceRoot::setCurrent(root.path());
    const fs::path plugins = device::DeviceRoot::resolve(device::paths::actionMenuPlugins);
    struct Case {
        const char* bundle;
        fs::perms folderMode;
        fs::perms libraryMode;
        const char* reason; // of the skip; null: tried, and its library (no library at all) did not load
    };
    // Loose has an open folder around a private library, Changeable the reverse, so each check is
    // met alone. Kept is private in both and has to get as far as loading.
    const Case cases[] = {
        { "Loose", fs::perms(0777), fs::perms(0600),
            "Loose.bundle is writable by group and others (mode 0777)" },
        { "Changeable", fs::perms(0700), fs::perms(0622),
            "Changeable is writable by group and others (mode 0622)" },
        { "Kept", fs::perms(0700), fs::perms(0600), nullptr },
    };
    for (const Case& c : cases) {
        const fs::path bundle = plugins / (std::string(c.bundle) + ".bundle");
        fs::create_directories(bundle);
        // No loader accepts this text, so even Kept ends with an error, though of another kind.
        std::ofstream(bundle / c.bundle) << "not a library";
        // Modes are set after creation, because the umask is applied when a file is made and could
        // strip the write bits these cases depend on.
        fs::permissions(bundle / c.bundle, c.libraryMode);
        fs::permissions(bundle, c.folderMode);
    }
    auto loads = ActionMenuHost::loadPlugins();
    // A skipped bundle is reported too: three bundles, three results.
    ASSERT_EQ(loads.size(), std::size(cases));
    for (const auto& load : loads) {
        SCOPED_TRACE(load.bundle.string());
        const Case* c = nullptr;
        // Results are matched by name, Loose.bundle to Loose, so the order of loading doesn't
        // matter.
        for (const Case& candidate : cases)
            if (load.bundle.stem() == candidate.bundle)
                c = &candidate;
        ASSERT_TRUE(c);
        if (c->reason) {
            EXPECT_TRUE(load.error.starts_with("skipped: ")) << load.error;
            EXPECT_NE(load.error.find(c->reason), std::string::npos) << load.error;
        } else {
            // Kept must fail in loading itself: some error, but not a skip.
            EXPECT_FALSE(load.error.empty());
            EXPECT_FALSE(load.error.starts_with("skipped")) << load.error;
        }
    }
}
