#pragma once

// The plug-in's ten settings, held in memory by every process that loaded the plug-in:
// an enable flag per action and the image and link limits (-1 no limit, 0 none, n > 0 at
// most n). They start as all enabled and -1, and are replaced by each read of the host's
// settings file.

#include "platform/foundation/NSPropertyListSerialization.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/PlistValue.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vellora::plugin {

using foundation::NSString;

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

// What the host's settings file holds, as far as the plug-in can tell.
struct SettingsFile {
    enum class State {
        Dictionary, // a property-list dictionary: `settings` is it
        Missing, // no file
        Unparsable, // bytes that do not read as a property list (empty, truncated, too large
                    // or too deep): nothing to keep
        NotADictionary, // a property list of another kind: data a rewrite would lose
        UnknownForm, // an old-style text property list, which is not read here
        NotAFile, // a folder or other non-file in its place, or a file that cannot be opened
    };
    State state = State::Missing;
    // The file's dictionary; empty in every other state.
    foundation::PlistValue settings = foundation::PlistValue(foundation::PlistValue::Dictionary {});
    // For every state but Dictionary and Missing: what is there, in words.
    std::string reason;
    // The form the dictionary was read in, which a rewrite keeps; a new file is binary.
    foundation::NSPropertyListFormat format = foundation::NSPropertyListBinaryFormat_v1_0;

    // True when a rewrite would lose nothing that the file holds.
    bool rewritable() const
    {
        return state == State::Dictionary || state == State::Missing || state == State::Unparsable;
    }
};

// The host's settings file as it stands.
SettingsFile readSettingsFile();

// The pane's change of one key: under an advisory lock against other changes of this
// plug-in's pane, reads the file, sets `value` under `key` (none removes the key), and
// replaces the file atomically with the result. A file that is not rewritable is left as
// it is. None when the file holds the change; else what kept it from holding it.
std::optional<std::string> changeSettingsFile(const NSString& key, std::optional<foundation::PlistValue> value);

} // namespace vellora::plugin
