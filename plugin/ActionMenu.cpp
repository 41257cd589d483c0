/*
 * Adds a send method and a can-send method for each action row to UIResponder, then registers the
 * rows with the menu host. The row index ties everything together: the table, the enabled flags,
 * the images and the titles must keep the same order. Static initialisation attaches the methods;
 * the class-load step then checks the CoreFoundation version, fills the image and title slots and
 * registers. Later the can-send method decides whether a row applies, and the send method passes
 * the row's service name on to the responder that received the action.
 */
#include "plugin/ActionMenu.h"

#include "platform/foundation/CoreFoundation.h"
#include "platform/foundation/NSBundle.h"
#include "platform/messageui/MFMailComposeViewController.h"
#include "platform/messageui/MFMessageComposeViewController.h"
#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIDevice.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIMenuController.h"
#include "platform/uikit/UIResponder.h"
#include "platform/uikit/UIScreen.h"
#include "plugin/Settings.h"
#include "plugin/VelloraAction.h"
#include "shared/Names.h"

#include <utility>

namespace vellora::plugin {

using objc::id;
using foundation::SEL;
using objc::msgSend;
using objc::sel_registerName;

namespace {

// Asked by message send to the classes, as the phone's code asks them. The selectors are
// registered once: a menu build asks these for every row.
bool serviceAvailable(const NSString& serviceType)
{
    static const SEL isAvailableForServiceType = sel_registerName("isAvailableForServiceType:");
    // The selector is kept but the answer is not, so a service that becomes available later is
    // seen at the next question.
    return msgSend<bool(const NSString&)>(
        social::SLComposeViewController::staticClass(), isAvailableForServiceType, serviceType);
}
bool twitterAvailable()
{
    return serviceAvailable(social::SLServiceTypeTwitter);
}
bool facebookAvailable()
{
    return serviceAvailable(social::SLServiceTypeFacebook);
}
bool sinaWeiboAvailable()
{
    return serviceAvailable(social::SLServiceTypeSinaWeibo);
}
bool tencentWeiboAvailable()
{
    return serviceAvailable(social::SLServiceTypeTencentWeibo);
}
bool mailAvailable()
{
    static const SEL canSendMail = sel_registerName("canSendMail");
    return msgSend<bool()>(messageui::MFMailComposeViewController::staticClass(), canSendMail);
}
bool messageAvailable()
{
    // canSendAttachments is asked only when the device cannot send text.
    static const SEL canSendText = sel_registerName("canSendText");
    static const SEL canSendAttachments = sel_registerName("canSendAttachments");
    objc::Class* messages = messageui::MFMessageComposeViewController::staticClass();
    return msgSend<bool()>(messages, canSendText) || msgSend<bool()>(messages, canSendAttachments);
}
// Gives rows without a platform test a function all the same, so canSendToIMP can call isAvailable
// without checking for null.
bool alwaysAvailable()
{
    return true;
}

// The images and titles, one slot per row, filled once by the load step. The slot of
// row 1's image marks that the loading has been done.
std::array<id, kActionCount> s_menuImages;
std::array<NSString, kActionCount> s_menuTitles;

SEL selector(const char* name)
{
    return sel_registerName(name);
}

// A method implementation receives just the receiver, the selector and the sender, so the row has
// to be part of the function itself. For example, sendToMail: is row 4 and is served by
// sendToIMP<4>, which sends the service name of actionTable()[4].
template <std::size_t Row> void sendToIMP(const id& self, SEL, id sender)
{
    static const SEL send = selector(kSendDictionarySelector);
    msgSend<void(id, NSString)>(self, send, sender, actionTable()[Row].serviceName);
}

template <std::size_t Row> bool canSendToIMP(const id& self, SEL, id sender)
{
    static const SEL canPerformAction = selector("canPerformAction:withSender:");
    static const SEL copy = selector("copy:");
    // The setting comes first, so a row switched off costs no message send and no service query.
    if (!pluginSettings().enabled[Row])
        return false;
    // A row is offered only where the responder would accept copy:. The question goes to the
    // responder by message, so a subclass's own canPerformAction:withSender: decides.
    if (!msgSend<bool(SEL, id)>(self, canPerformAction, copy, sender))
        return false;
    return actionTable()[Row].isAvailable();
}

template <std::size_t... Rows> void addActionMethods(std::index_sequence<Rows...>)
{
    // The fold expressions add one pair of methods per row. The type strings must agree with the
    // template arguments and the function signatures: "v@:@" is a void method and "c@:@" one
    // returning a BOOL, both taking an object after the receiver and selector.
    objc::Class* responder = uikit::UIResponder::staticClass();
    (objc::class_addMethod<void, id>(
         responder, selector(actionTable()[Rows].actionSelector), &sendToIMP<Rows>, "v@:@"),
        ...);
    (objc::class_addMethod<bool, id>(
         responder, selector(actionTable()[Rows].canPerformSelector), &canSendToIMP<Rows>, "c@:@"),
        ...);
}

// The menu image of `row` in the plug-in's own bundle, in the screen's scale.
std::filesystem::path menuImagePath(const foundation::NSBundle& bundle, const ActionRow& row, double scale)
{
    return bundle.bundlePath() / (std::string(row.imageBaseName) + (scale == 2.0 ? "@2x.png" : ".png"));
}

void loadImagesAndTitles()
{
    double scale = uikit::UIScreen::mainScreen()->scale();
    auto bundle = foundation::NSBundle::bundleWithPath(kPluginBundlePath);
    for (std::size_t row = 0; row < kActionCount; ++row) {
        // Without the plug-in bundle the slots become null, and the rows are still registered,
        // with a title but no image.
        s_menuImages[row] = bundle
            ? uikit::UIImage::imageWithContentsOfFile(menuImagePath(*bundle, actionTable()[row], scale))
            : nullptr;
    }

    auto settingsApp = foundation::NSBundle::bundleWithPath(kSettingsAppPath);
    // The device table is the same for all rows, so the device is asked once, before the loop.
    NSString deviceTable = deviceTableName();
    for (std::size_t row = 0; row < kActionCount; ++row)
        s_menuTitles[row] = actionTitle(settingsApp.get(), actionTable()[row], deviceTable);
}

void registerActions()
{
    static const SEL registerAction = selector("registerAction:title:canPerform:forPlugin:");
    static const SEL setImage = selector("setImage:");
    id menuController = uikit::UIMenuController::sharedMenuController();
    if (!menuController->respondsToSelector(registerAction))
        return; // no host in this process
    for (std::size_t row = 0; row < kActionCount; ++row) {
        const ActionRow& action = actionTable()[row];
        // The registration message carries no image, so the image is set afterwards on the item
        // the host returns. The two selectors must be the ones addActionMethods put on
        // UIResponder, which is why both places take them from the table.
        id item = msgSend<id(SEL, NSString, SEL, NSString)>(menuController, registerAction,
            selector(action.actionSelector), s_menuTitles[row], selector(action.canPerformSelector),
            kPluginName);
        msgSend<void(id)>(item, setImage, s_menuImages[row]);
    }
}

// Attaching the category: its methods are on UIResponder as soon as the bundle is loaded,
// and its class-load method runs once the bundle's initialisers are done.
struct CategoryAttachment {
    CategoryAttachment() { addActionMethods(std::make_index_sequence<kActionCount>()); }
} s_categoryAttachment;

OBJC_CATEGORY_LOAD(UIResponder, VelloraAction)
{
    velloraActionLoad();
}

} // namespace

const std::array<ActionRow, kActionCount>& actionTable()
{
    // Local to the function so that it is built on first use: s_categoryAttachment already needs
    // it during static initialisation. The service names and enable keys are held by reference and
    // must outlive the table, while each title key is the row's own string.
    static const std::array<ActionRow, kActionCount> table = { {
        { "sendToTwitter:", "canSendToTwitter:", service::twitter, settings::enableKeys[0], "Twitter",
            u"TWITTER", false, &twitterAvailable },
        { "sendToFacebook:", "canSendToFacebook:", service::facebook, settings::enableKeys[1], "Facebook",
            u"FACEBOOK", false, &facebookAvailable },
        { "sendToSinaWeibo:", "canSendToSinaWeibo:", service::sinaWeibo, settings::enableKeys[2], "SinaWeibo",
            u"WEIBO", false, &sinaWeiboAvailable },
        { "sendToTencentWeibo:", "canSendToTencentWeibo:", service::tencentWeibo, settings::enableKeys[3],
            "TencentWeibo", u"TENCENT_WEIBO", false, &tencentWeiboAvailable },
        { "sendToMail:", "canSendToMail:", service::mail, settings::enableKeys[4], "Mail", u"DOMAIN_MESSAGE",
            true, &mailAvailable },
        { "sendToMessage:", "canSendToMessage:", service::message, settings::enableKeys[5], "Message",
            u"MESSAGES", false, &messageAvailable },
        { "sendToNotes:", "canSendToNotes:", service::notes, settings::enableKeys[6], "Notes", u"NOTES",
            false, &alwaysAvailable },
        { "sendToReminders:", "canSendToReminders:", service::reminders, settings::enableKeys[7], "Reminders",
            u"REMINDERS", false, &alwaysAvailable },
    } };
    return table;
}

NSString deviceTableName()
{
    static const SEL userInterfaceIdiom = selector("userInterfaceIdiom");
    id device = uikit::UIDevice::currentDevice();
    // The order matters: the && keeps userInterfaceIdiom from being sent to a device that does not
    // answer it.
    bool pad = device->respondsToSelector(userInterfaceIdiom)
        && msgSend<uikit::UIUserInterfaceIdiom()>(device, userInterfaceIdiom)
            == uikit::UIUserInterfaceIdiomPad;
    return pad ? u"Settings~ipad" : u"Settings~iphone";
}

NSString actionTitle(foundation::NSBundle* settingsApp, const ActionRow& row, const NSString& deviceTable)
{
    static const NSString searchResults = u"Search Results";
    if (!settingsApp)
        return {};
    // With "Settings~iphone" as the device table, the Twitter row looks up TWITTER there, while
    // the Mail row looks up DOMAIN_MESSAGE in "Search Results" whatever the device.
    return settingsApp->localizedStringForKey(
        row.titleKey, NSString(), row.titleFromSearchResults ? searchResults : deviceTable);
}

void velloraActionLoad()
{
    // Below the minimum version nothing is loaded or registered, although the methods are already
    // on UIResponder by then; a version equal to the minimum passes.
    if (foundation::kCFCoreFoundationVersionNumber() < kMinimumCoreFoundationVersion)
        return;
    // An image slot serves as the mark because a title may rightly be empty after loading. This
    // has to come before registerActions, which reads both arrays.
    if (!s_menuImages[0])
        loadImagesAndTitles();
    registerActions();
}

} // namespace vellora::plugin
