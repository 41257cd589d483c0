// The plug-in's settings read over arbitrary bytes in the host's settings file: the
// plug-in's own loadSettings, as its change notification runs it in every app. Whatever the
// file holds, the reader never crashes and the ten values come out as flags and limits.

#include "fuzz/FuzzDevice.h"
#include "fuzz/Unfolding.h"
#include "plugin/Settings.h"
#include "shared/Names.h"

#include <cstdint>
#include <dlfcn.h>

namespace {

using LoadSettings = void (*)();
using PluginSettingsOf = vellora::plugin::PluginSettings& (*)();

LoadSettings s_loadSettings = nullptr;
PluginSettingsOf s_pluginSettings = nullptr;
std::filesystem::path s_settingsFile;

// The plug-in's functions, found in the loaded bundle by their linkage names.
template <class Function> Function pluginFunction(const char* symbol)
{
    auto function = reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, symbol));
    if (!function)
        vellora::fuzz::giveUp(std::string("the plug-in has no ") + symbol);
    return function;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vellora::fuzz::makeThrowAwayDevice();
    vellora::fuzz::loadPlugin();
    s_loadSettings = pluginFunction<LoadSettings>("_ZN7vellora6plugin12loadSettingsEv");
    s_pluginSettings = pluginFunction<PluginSettingsOf>("_ZN7vellora6plugin14pluginSettingsEv");
    s_settingsFile = device::DeviceRoot::resolve(vellora::kSettingsFilePath);
    std::filesystem::create_directories(s_settingsFile.parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (vellora::fuzz::unfoldsAtLength({ data, size }))
        return -1;
    vellora::fuzz::writeFile(s_settingsFile, data, size);
    s_loadSettings();
    // Read what was stored, as the menu and the capture do.
    const auto& settings = s_pluginSettings();
    int enabled = 0;
    for (bool flag : settings.enabled)
        enabled += flag;
    volatile std::int64_t seen = enabled + std::int64_t(settings.imageLimit) + settings.linkLimit;
    (void)seen;
    return 0;
}
