#include "plugin/Settings.h"

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/CoreFoundation.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/PlistIO.h"
#include "shared/Names.h"

namespace vellora::plugin {

using foundation::PlistValue;

namespace {

// The host's settings file is small; a larger one is no settings file of the host's.
constexpr foundation::PlistLimits kSettingsFileLimits { 32, std::size_t(4) << 20 };

// A value of another kind than a number or a Boolean reads as absent.
bool flagOrDefault(const PlistValue& settings, const NSString& key)
{
    const PlistValue* value = settings.objectForKey(key);
    return value ? value->boolValue().value_or(true) : true;
}

std::int32_t limitOrDefault(const PlistValue& settings, const NSString& key)
{
    const PlistValue* value = settings.objectForKey(key);
    return value ? value->intValue().value_or(-1) : -1;
}

// The bundle's load-time initialiser.
struct LoadTimeInitialiser {
    LoadTimeInitialiser() { settingsInit(); }
} s_loadTimeInitialiser;

} // namespace

std::optional<PlistValue> readSettingsFileForRewrite()
{
    auto path = device::DeviceRoot::resolve(kSettingsFilePath);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec)
        return PlistValue(PlistValue::Dictionary {});
    auto file = foundation::readPlistFile(path, kSettingsFileLimits);
    if (!file || !file->dictionary())
        return std::nullopt;
    return std::move(file).value();
}

PlistValue readSettingsFile()
{
    auto file
        = foundation::readPlistFile(device::DeviceRoot::resolve(kSettingsFilePath), kSettingsFileLimits);
    if (!file || !file->dictionary())
        return PlistValue(PlistValue::Dictionary {});
    return std::move(file).value();
}

PluginSettings& pluginSettings()
{
    static PluginSettings settings;
    return settings;
}

void settingsInit()
{
    if (foundation::kCFCoreFoundationVersionNumber() < kMinimumCoreFoundationVersion)
        return;
    foundation::CFNotificationCenterAddObserver(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
        nullptr, &settingsChanged, kSettingsChangedNotification, nullptr,
        foundation::CFNotificationSuspensionBehaviorCoalesce);
    loadSettings();
}

void settingsChanged(
    foundation::CFNotificationCenterRef, void*, const NSString&, const void*, const PlistValue*)
{
    loadSettings();
}

void loadSettings()
{
    PlistValue file = readSettingsFile();
    PluginSettings& settings = pluginSettings();
    for (std::size_t action = 0; action < settings.enabled.size(); ++action)
        settings.enabled[action] = flagOrDefault(file, vellora::settings::enableKeys[action]);
    settings.imageLimit = limitOrDefault(file, vellora::settings::imageLimit);
    settings.linkLimit = limitOrDefault(file, vellora::settings::linkLimit);
}

} // namespace vellora::plugin
