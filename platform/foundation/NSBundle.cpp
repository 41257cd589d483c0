#include "platform/foundation/NSBundle.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/Environment.h"
#include "platform/foundation/internal/PlistIO.h"

#include <optional>

namespace foundation {

namespace {

// A localization table is small; anything near this is no table.
constexpr PlistLimits s_tableLimits { .maxDepth = 4, .maxBytes = std::size_t(8) << 20 };

// The first of the localization folders that holds the table as a dictionary, or an empty
// table when none does. Nothing when a table file is there but could not be read: that
// answer is not kept, so a passing fault of the disk does not leave raw keys for good.
std::optional<PlistValue::Dictionary> readTable(
    const std::filesystem::path& bundle, const std::string& language, const std::string& table)
{
    bool unreadable = false;
    for (const std::string& folder : { language, std::string("en"), std::string("Base") }) {
        std::filesystem::path file = bundle / (folder + ".lproj") / (table + ".strings");
        auto read = readPlistFile(file, s_tableLimits);
        if (read.ok() && read->dictionary())
            return std::move(*read->dictionary());
        std::error_code error;
        if (!read.ok() && std::filesystem::status(file, error).type() != std::filesystem::file_type::not_found)
            unreadable = true;
    }
    if (unreadable)
        return std::nullopt;
    return PlistValue::Dictionary {};
}

} // namespace

Class* NSBundle::staticClass()
{
    static Class* cls = defineClass("NSBundle", NSObject::staticClass());
    return cls;
}

Ref<NSBundle> NSBundle::bundleWithPath(std::string_view phonePath)
{
    std::filesystem::path path = device::DeviceRoot::resolve(phonePath);
    std::error_code error;
    if (path.empty() || !std::filesystem::is_directory(path, error))
        return nullptr;
    // The canonical path is the map key, so different spellings of one folder reach the same
    // bundle.
    path = std::filesystem::weakly_canonical(path, error);

    static std::mutex s_mutex;
    static std::map<std::filesystem::path, Ref<NSBundle>> s_bundles;
    std::lock_guard lock(s_mutex);
    Ref<NSBundle>& bundle = s_bundles[path];
    if (!bundle) {
        bundle = objc::alloc<NSBundle>(staticClass());
        bundle->m_path = path;
    }
    return bundle;
}

NSString NSBundle::localizedStringForKey(const NSString& key, const NSString& value, const NSString& table)
{
    std::string tableName = table.isEmpty() ? std::string("Localizable") : table.UTF8String();
    if (tableName.find('/') != std::string::npos || tableName.starts_with("."))
        return value.isEmpty() ? key : value; // a table name never leaves its folder
    const Table& strings = tableNamed(device::Environment::language(), tableName);
    if (auto found = strings.find(key); found != strings.end()) {
        // An entry that is not a string is treated like a missing key.
        if (const NSString* text = found->second.string())
            return *text;
    }
    return value.isEmpty() ? key : value;
}

const NSBundle::Table& NSBundle::tableNamed(const std::string& language, const std::string& table)
{
    std::lock_guard lock(m_mutex);
    auto slot = std::make_pair(language, table);
    auto found = m_tables.find(slot);
    if (found != m_tables.end())
        return found->second;
    // A read that fails is tried again at once, then at the next ask.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto read = readTable(m_path, language, table))
            return m_tables.emplace(slot, std::move(*read)).first->second;
    }
    static const Table s_noTable;
    return s_noTable;
}

} // namespace foundation
