#pragma once

// NSBundle: a folder of the device with localization tables. A table is
// <bundle>/<language>.lproj/<table>.strings, a plist dictionary file (XML or binary) of
// strings; the language is the device's, with en.lproj and then Base.lproj standing in
// when the device language has no such table.
//
// Bundles are shared per folder, and each table is read once and kept for the life of the
// process (per language), as the phone keeps them. Safe to use from any thread.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/PlistValue.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

namespace foundation {

class NSBundle : public NSObject {
public:
    static Class* staticClass();

    // The bundle at the phone path `phonePath` ("/Applications/Preferences.app/"), resolved
    // under the device root; null when that folder does not exist.
    static Ref<NSBundle> bundleWithPath(std::string_view phonePath);

    // The folder on this machine.
    const std::filesystem::path& bundlePath() const { return m_path; }

    // The string for `key` in `table` ("Localizable" when empty); when the table has none:
    // `value` if it is not empty, else `key` itself.
    NSString localizedStringForKey(const NSString& key, const NSString& value, const NSString& table);

private:
    using Table = PlistValue::Dictionary;

    const Table& tableNamed(const std::string& language, const std::string& table);

    std::filesystem::path m_path;
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Table> m_tables; // (language, table)
};

} // namespace foundation
