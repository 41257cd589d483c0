#pragma once

// A fresh simulated device for one test: a device root in a new temporary folder,
// installed from this build and made the process's current root. The destructor removes
// the folder. Helpers to set facts, write the host's settings file, load the plug-in into
// the test process, and run the device's tools.

#include "platform/foundation/PlistValue.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vellora::test {

class ScratchDevice {
public:
    ScratchDevice();
    ScratchDevice(const ScratchDevice&) = delete;
    ScratchDevice& operator=(const ScratchDevice&) = delete;

    const std::filesystem::path& root() const { return m_root.path(); }
    // The place of a phone path under this root.
    std::filesystem::path resolve(std::string_view phonePath) const;

    // Sets a device fact and makes this process read the facts again; fails the test on
    // a refused value.
    void setFact(const std::string& key, const std::string& value) const;

    // The host's settings file.
    std::filesystem::path settingsFile() const;
    void writeSettings(const foundation::PlistValue& settings) const;
    // The file as a dictionary; fails the test when it cannot be read.
    foundation::PlistValue readSettings() const;

    // Writes a .strings table (an XML plist of strings) of the Settings app.
    void writeSettingsTable(const std::string& language, const std::string& table,
        const std::vector<std::pair<std::string, std::string>>& entries) const;

private:
    TemporaryFolder m_root;
};

// Loads the Vellora bundle installed in the current root into this process, as the host
// does (once per process; later calls do nothing).
void loadPluginIntoThisProcess();

// The texts of the requests the current root's messaging center delivered, as its message
// log shows them, in order; and whether `text` is among them.
std::vector<std::string> deliveredTexts();
bool delivered(const std::string& text);

using ToolRun = ChildProcess::Run;

// Runs the device's `tool` (app, settings, vellora...) of this build with `args`, feeding it
// `input` on standard input, and waits for it.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input = {});

} // namespace vellora::test
