#pragma once

// The plug-in's ten settings, held in memory by every process that loaded the plug-in:
// an enable flag per action and the image and link limits (-1 no limit, 0 none, n > 0 at
// most n). They start as all enabled and -1, and are replaced by each read of the host's
// settings file.

#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/PlistValue.h"

#include <array>
#include <cstdint>
#include <optional>

namespace vellora::plugin {

struct PluginSettings {
    // In action order: Twitter, Facebook, SinaWeibo, TencentWeibo, Mail, Message, Notes, Reminders.
    std::array<bool, 8> enabled = { true, true, true, true, true, true, true, true };
    std::int32_t imageLimit = -1;
    std::int32_t linkLimit = -1;
};

// The process-wide values. Read and written on the main thread only.
PluginSettings& pluginSettings();

// The bundle's load-time initializer: observes the host's change notification and reads
// the settings once (nothing below the version gate).
void settingsInit();
// The callback of the host's change notification: ignores its arguments and calls
// loadSettings().
void settingsChanged(foundation::CFNotificationCenterRef center, void* observer,
    const foundation::NSString& name, const void* object, const foundation::PlistValue* userInfo);
// Replaces all ten values from the host's settings file.
void loadSettings();

// The host's settings file as a dictionary; an empty one when the file is missing,
// unreadable or holds no dictionary.
foundation::PlistValue readSettingsFile();
// The file as the start of a rewrite: an empty dictionary when there is no file, none when
// a file is there but does not read as a dictionary (rewriting it would lose what it holds).
std::optional<foundation::PlistValue> readSettingsFileForRewrite();

} // namespace vellora::plugin
