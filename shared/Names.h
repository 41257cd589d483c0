#pragma once

// The names both deliverables use: the messaging center and its message, the keys of the
// share request, the service names, and the limits that apply to them.

#include "platform/foundation/NSString.h"

#include <array>
#include <cstdint>

namespace vellora {

using foundation::NSString;

inline const NSString kCenterName = u"com.tarnwick.vellora2";
inline const NSString kPostMessageName = u"com.tarnwick.vellora2.post";

// The most a share request takes on the wire, its message name and its user info (a
// binary property list) together: the messaging center drops a larger message whole, so
// the plug-in sends none, and the service never sees one.
inline constexpr std::uint64_t kMaxShareRequestBytes = std::uint64_t(128) << 20;

// Keys of the share request.
namespace key {
inline const NSString service = u"service";
inline const NSString text = u"text";
inline const NSString urls = u"urls";
inline const NSString images = u"images";
inline const NSString imageUrls = u"imageUrls";
inline const NSString webImages = u"webImages";
} // namespace key

// Service names, in the order of the action table.
namespace service {
inline const NSString twitter = u"Twitter";
inline const NSString facebook = u"Facebook";
inline const NSString sinaWeibo = u"SinaWeibo";
inline const NSString tencentWeibo = u"TencentWeibo";
inline const NSString mail = u"Mail";
inline const NSString message = u"Message";
inline const NSString notes = u"Notes";
inline const NSString reminders = u"Reminders";
} // namespace service

// The host's settings file and its change notification.
inline constexpr const char* kSettingsFilePath = "/var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist";
inline const NSString kSettingsChangedNotification = u"com.booleanmagic.ActionMenu.settingschange";
inline const NSString kPluginName = u"Vellora";

// Keys of the settings file: the eight enable flags (in action order) and the two limits.
namespace settings {
inline const std::array<NSString, 8> enableKeys = {
    u"AMPluginEnabled-VLTwitter", u"AMPluginEnabled-VLFacebook", u"AMPluginEnabled-VLSinaWeibo",
    u"AMPluginEnabled-VLTencentWeibo", u"AMPluginEnabled-VLMail", u"AMPluginEnabled-VLMessages",
    u"AMPluginEnabled-VLNotes", u"AMPluginEnabled-VLReminders"};
inline const NSString imageLimit = u"VelloraImages";
inline const NSString linkLimit = u"VelloraURLs";
} // namespace settings

// The pasteboard beside the general one where a capture keeps the person's items from its
// save to its restore; one that is still there holds items a restore could not put back.
inline const NSString kKeptPasteboardName = u"com.tarnwick.vellora2.kept";

// Addresses with this prefix are never shared.
inline const NSString kMessageLoadPrefix = u"x-apple-msg-load";

// Both deliverables stay inert below this CoreFoundation version (iOS 7.0).
inline constexpr double kMinimumCoreFoundationVersion = 847.2;

} // namespace vellora
