// PSListController's specifier lists and PSSpecifier's properties, and UIDevice's idiom
// answers that the panes and plug-ins rely on.

#include "platform/foundation/internal/PlistIO.h"
#include "platform/preferences/PSListController.h"
#include "platform/uikit/UIDevice.h"
#include "tests/support/ScratchDevice.h"

#include <fstream>
#include <gtest/gtest.h>

using foundation::NSString;
using foundation::PlistValue;
using preferences::PSListController;
using preferences::SpecifierList;

namespace {

// Fills a fresh value key by key, which lets each test entry be written as one literal, including
// values of the wrong type.
PlistValue entry(std::initializer_list<std::pair<const char16_t*, PlistValue>> properties)
{
    PlistValue value;
    for (const auto& [key, property] : properties)
        value.setObjectForKey(key, property);
    return value;
}

// Flattens a list into one line, so that a single comparison covers count, order and contents.
// Each specifier becomes cell:name:key, as in "PSSwitchCell:On:k1", with "-" where there is no
// string under the key.
std::string describe(const SpecifierList& specifiers)
{
    std::string text;
    for (const auto& specifier : specifiers) {
        const NSString* key = specifier->stringPropertyForKey(u"key");
        text += (text.empty() ? "" : " ") + specifier->cellType().UTF8String() + ":"
            + specifier->name().UTF8String() + ":" + (key ? key->UTF8String() : "-");
    }
    return text;
}

} // namespace

TEST(Preferences, ASpecifierListKeepsItsWellFormedEntriesInOrderAndSkipsTheRest)
{
    vellora::test::ScratchDevice device;
    auto folder = device.root() / "Pane.bundle";
    std::filesystem::create_directories(folder);
    PlistValue::Array items = {
        entry({ { u"cell", u"PSGroupCell" }, { u"label", u"Group" }, { u"id", u"G" } }),
        entry({ { u"cell", u"PSSwitchCell" }, { u"label", u"On" }, { u"key", u"k1" }, { u"default", true } }),
        PlistValue(u"not a dictionary"),
        entry({ { u"label", u"no cell" }, { u"key", u"k2" } }),
        entry({ { u"cell", 7 }, { u"key", u"k3" } }),
        entry({ { u"cell", u"PSSwitchCell" }, { u"key", 12 } }),
        entry({ { u"cell", u"PSSwitchCell" }, { u"key", u"k4" }, { u"label", PlistValue::Array {} } }),
        entry({ { u"cell", u"PSEditTextCell" }, { u"key", u"k5" }, { u"isNumeric", u"yes" } }),
        entry({ { u"cell", u"PSGroupCell" }, { u"footerText", false } }),
        entry({ { u"cell", u"PSEditTextCell" }, { u"label", u"Count" }, { u"key", u"k6" },
            { u"isNumeric", true }, { u"default", -1 } }),
    };
    PlistValue list;
    list.setObjectForKey(u"items", items);
    ASSERT_TRUE(foundation::writePlistFileAtomically(folder / "Pane.plist", list));

    auto controller = objc::alloc<PSListController>(PSListController::staticClass());
    controller->setBundlePath(folder);
    auto specifiers = controller->loadSpecifiersFromPlistName(u"Pane", controller);
    EXPECT_EQ(describe(specifiers), "PSGroupCell:Group:- PSSwitchCell:On:k1 PSEditTextCell:Count:k6");
    ASSERT_EQ(specifiers.size(), 3u);
    EXPECT_EQ(specifiers[1]->target(), objc::id(controller));
    EXPECT_EQ(*specifiers[2]->propertyForKey(u"default"), PlistValue(-1));

    // Properties by name: set, replace, remove.
    specifiers[0]->setPropertyForKey(PlistValue(u"footer"), u"footerText");
    EXPECT_EQ(*specifiers[0]->stringPropertyForKey(u"footerText"), NSString(u"footer"));
    specifiers[0]->setPropertyForKey(std::nullopt, u"footerText");
    EXPECT_EQ(specifiers[0]->propertyForKey(u"footerText"), nullptr);

    // Lists that cannot be had give nothing.
    std::ofstream(folder / "Broken.plist") << "<plist><dict><key>items</key><array><dict>";
    EXPECT_TRUE(controller->loadSpecifiersFromPlistName(u"Broken", controller).empty());
    EXPECT_TRUE(controller->loadSpecifiersFromPlistName(u"Missing", controller).empty());
    EXPECT_TRUE(controller->loadSpecifiersFromPlistName(u"../Pane.bundle/Pane", controller).empty());
}

TEST(Preferences, TheBaseControllerShowsDefaultsAndKeepsNothing)
{
    auto controller = objc::alloc<PSListController>(PSListController::staticClass());
    auto specifier = preferences::PSSpecifier::specifierWithEntry(
        entry({ { u"cell", u"PSSwitchCell" }, { u"key", u"k" }, { u"default", false } }), controller);
    ASSERT_TRUE(specifier);
    using Read = std::optional<PlistValue>(objc::id);
    EXPECT_EQ((objc::msgSend<Read>(controller, objc::sel_registerName("readPreferenceValue:"), specifier)),
        PlistValue(false));
    EXPECT_TRUE((objc::msgSend<SpecifierList()>(controller, objc::sel_registerName("specifiers"))).empty());
}

TEST(UIDeviceIdiom, TheDeviceAnswersItsIdiomOrDoesNotAnswerAtAll)
{
    vellora::test::ScratchDevice device;
    // Obtained once, before the facts are set, so its answers have to follow the fact in force at
    // each call.
    auto current = uikit::UIDevice::currentDevice();
    objc::SEL idiom = objc::sel_registerName("userInterfaceIdiom");
    // Each row gives the fact, whether the selector is answered, and the value of a direct call.
    // For "none" the selector is not answered, yet the direct call still gives the phone idiom, so
    // only respondsToSelector tells a device without an idiom from a phone.
    const std::tuple<const char*, bool, uikit::UIUserInterfaceIdiom> cases[] = {
        { "phone", true, uikit::UIUserInterfaceIdiomPhone },
        { "pad", true, uikit::UIUserInterfaceIdiomPad },
        { "none", false, uikit::UIUserInterfaceIdiomPhone },
    };
    for (auto [fact, answers, value] : cases) {
        SCOPED_TRACE(fact);
        // Must come before both checks, since each pass changes the same device.
        device.setFact("idiom", fact);
        EXPECT_EQ(current->respondsToSelector(idiom), answers);
        EXPECT_EQ(current->userInterfaceIdiom(), value);
    }
}
