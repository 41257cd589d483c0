#pragma once

// The action half of the category VelloraAction on UIResponder: the action table, the
// eight action methods and eight can-perform methods, and the class-load method that
// loads the menu images and titles once and registers the eight actions with the
// ActionMenu host. The settings pane reuses the table and the title look-up.

#include "platform/foundation/NSBundle.h"
#include "platform/foundation/NSString.h"

#include <array>
#include <cstddef>

namespace vellora::plugin {

using foundation::NSString;

inline constexpr std::size_t kActionCount = 8;

// Where the titles come from: the Settings app's bundle and its tables.
inline constexpr const char* kSettingsAppPath = "/Applications/Preferences.app/";
inline constexpr const char* kPluginBundlePath = "/Library/ActionMenu/Plugins/Vellora.bundle/";

struct ActionRow {
    const char* actionSelector; // sendToTwitter:
    const char* canPerformSelector; // canSendToTwitter:
    const NSString& serviceName; // "Twitter"
    const NSString& enableKey; // "AMPluginEnabled-VLTwitter"
    const char* imageBaseName; // "Twitter"
    NSString titleKey; // "TWITTER"
    bool titleFromSearchResults; // the title lives in "Search Results", not the device table
    bool (*isAvailable)(); // the platform's availability test
};

// The eight rows in registration order: Twitter, Facebook, SinaWeibo, TencentWeibo, Mail,
// Message, Notes, Reminders.
const std::array<ActionRow, kActionCount>& actionTable();

// "Settings~ipad" when the current device answers userInterfaceIdiom with the pad idiom,
// else "Settings~iphone" (also for a device that does not answer it).
NSString deviceTableName();

// The row's menu title from the Settings app's bundle: its title key in the device table
// (Mail: in "Search Results"), with "" as the default value; "" without a bundle.
NSString actionTitle(foundation::NSBundle* settingsApp, const ActionRow& row, const NSString& deviceTable);

// The category's class-load method.
void velloraActionLoad();

} // namespace vellora::plugin
