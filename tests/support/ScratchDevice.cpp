/*
 * Sets up a throwaway device root for a test and gives the test ways to fill it, read it back and
 * run tools on it. The constructor makes the root the process-wide current one, and resolve() and
 * the plug-in loader look paths up through that current root, not through the object. Failures are
 * recorded with ADD_FAILURE, which marks the test failed but lets it run on, so each helper still
 * returns something usable.
 */
#include "tests/support/ScratchDevice.h"

#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/objc/internal/ImageLoader.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/MessageLog.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vellora::test {

ScratchDevice::ScratchDevice()
    : m_root("vellora-test")
{
    if (!m_root)
        ADD_FAILURE() << m_root.error();
    // The root becomes current before the install, because installDeviceRoot() takes no path. The
    // facts are read again last, once the new root is in place.
    device::DeviceRoot::setCurrent(m_root.path());
    auto installed = device::installDeviceRoot();
    if (!installed)
        ADD_FAILURE() << "installDeviceRoot: " << installed.error().message;
    device::DeviceFacts::reload();
}

std::filesystem::path ScratchDevice::resolve(std::string_view phonePath) const
{
    return device::DeviceRoot::resolve(phonePath);
}

void ScratchDevice::setFact(const std::string& key, const std::string& value) const
{
    auto set = device::DeviceFacts::set(key, value);
    // A refused value fails the test, yet the reload below still runs.
    if (!set)
        ADD_FAILURE() << "device fact " << key << "=" << value << ": " << set.error().message;
    device::DeviceFacts::reload();
}

std::filesystem::path ScratchDevice::settingsFile() const
{
    return resolve("/var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist");
}

void ScratchDevice::writeSettings(const foundation::PlistValue& settings) const
{
    auto written = foundation::writePlistFileAtomically(settingsFile(), settings);
    if (!written)
        ADD_FAILURE() << "writing the settings file: " << written.error().message;
}

foundation::PlistValue ScratchDevice::readSettings() const
{
    auto read = foundation::readPlistFile(settingsFile());
    if (!read) {
        ADD_FAILURE() << "reading the settings file: " << read.error().message;
        // The test is already marked failed here; the empty value only lets the caller carry on.
        return {};
    }
    return std::move(read).value();
}

void ScratchDevice::writeSettingsTable(const std::string& language, const std::string& table,
    const std::vector<std::pair<std::string, std::string>>& entries) const
{
    foundation::PlistValue strings;
    for (const auto& [key, value] : entries)
        strings.setObjectForKey(foundation::NSString::fromUTF8(key), foundation::NSString::fromUTF8(value));
    // With language "de" and table "Root" this ends in Preferences.app/de.lproj/Root.strings. The
    // language folder may not exist yet, so it is created before the write.
    auto path = resolve("/Applications/Preferences.app") / (language + ".lproj") / (table + ".strings");
    std::filesystem::create_directories(path.parent_path());
    auto written = foundation::writePlistFileAtomically(path, strings);
    if (!written)
        ADD_FAILURE() << "writing " << path << ": " << written.error().message;
}

void loadPluginIntoThisProcess()
{
    // The static's initializer runs once per process, whatever its result: a failed load is
    // reported by the first call only and not tried again. The bundle comes from the root that is
    // current at that first call.
    static bool loaded = [] {
        auto bundle = device::DeviceRoot::resolve("/Library/ActionMenu/Plugins/Vellora.bundle");
        auto result = objc::objc_loadImage(bundle / "Vellora");
        if (!result)
            ADD_FAILURE() << "loading the plug-in: " << result.error().message;
        return bool(result);
    }();
    (void)loaded;
}

ToolRun runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input)
{
    std::string path = device::toolPath(tool).string();
    std::vector<std::string> words = { path };
    // The path goes first because it serves as the tool's argv[0]. No --root is added here, so a
    // caller that needs one passes it in `args`.
    words.insert(words.end(), args.begin(), args.end());
    ToolRun run = ChildProcess::run(path, words, input);
    // Only a tool that could not be started fails the test here. Any other bad status goes back to
    // the caller, which may be expecting it.
    if (run.status < 0 && run.out.empty() && run.err.starts_with("cannot start"))
        ADD_FAILURE() << run.err;
    return run;
}

std::vector<std::string> deliveredTexts()
{
    std::vector<std::string> texts;
    for (const auto& entry : appsupport::MessageLog::entries()) {
        const auto& info = entry.value("userInfo", nlohmann::json::object());
        // Entries without a string "text" are skipped, so positions in the result need not match
        // positions in the log.
        if (info.contains("text") && info["text"].is_string())
            texts.push_back(info["text"].get<std::string>());
    }
    return texts;
}

bool delivered(const std::string& text)
{
    auto texts = deliveredTexts();
    // The whole text must match; a part of a delivered text does not count.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace vellora::test
