#pragma once

// The device root: one directory holds one simulated device. Every absolute path of the
// phone ("/var/mobile/Library/Preferences/...") resolves under it.
//
// The root of a process is, in this order: the one set with setCurrent(), $VELLORA_DEVICE,
// $XDG_DATA_HOME/vellora/device, ~/.local/share/vellora/device.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace device {

class DeviceRoot {
public:
    static std::filesystem::path current();
    static void setCurrent(const std::filesystem::path& root);
    // How many times setCurrent() was called: a cache of the root's files compares it
    // instead of the path.
    static std::uint64_t changes();

    // The place of the phone path `phonePath` (absolute, as the phone spells it) under
    // the current root. ".." components are refused: the result never leaves the root.
    static std::filesystem::path resolve(std::string_view phonePath);
};

// Phone paths of the platform stand-in's own state (all under the root).
namespace paths {
inline constexpr std::string_view deviceFacts = "/private/var/vellora/device-facts.plist";
inline constexpr std::string_view runDirectory = "/private/var/run/vellora";
inline constexpr std::string_view messageLog = "/private/var/vellora/messages.log";
inline constexpr std::string_view pasteboard = "/private/var/mobile/Library/Caches/com.apple.UIKit.pboard/general.plist";
inline constexpr std::string_view caches = "/private/var/mobile/Library/Caches";
inline constexpr std::string_view dynamicLibraries = "/Library/MobileSubstrate/DynamicLibraries";
inline constexpr std::string_view actionMenuPlugins = "/Library/ActionMenu/Plugins";
inline constexpr std::string_view preferencesApp = "/Applications/Preferences.app";
inline constexpr std::string_view notesDatabase = "/private/var/mobile/Library/Notes/notes.sqlite";
inline constexpr std::string_view remindersDatabase = "/private/var/mobile/Library/Calendar/Calendar.sqlitedb";
} // namespace paths

} // namespace device
