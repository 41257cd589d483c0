// Installing into a root that has been installed before: what is in place and unchanged
// stays, anything damaged since is put back from the build.

#include "platform/device/DeviceRoot.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/DeviceProcess.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct InstalledFile {
    const char* name;
    std::string_view phonePath; // where the root holds it
    fs::path buildFile;         // what it is installed from
};

std::vector<InstalledFile> installedFiles()
{
    // The tests' installer puts the tests' copies of the deliverables on its devices.
    fs::path lib = device::libraryDirectory();
    fs::path resources = lib.parent_path() / "share" / "vellora";
    return {
        { "plug-in", "/Library/ActionMenu/Plugins/Vellora.bundle/Vellora", lib / "testing" / "Vellora.so" },
        { "specifier list", "/Library/ActionMenu/Plugins/Vellora.bundle/Vellora.plist",
            resources / "Vellora.bundle" / "Vellora.plist" },
        { "composer", "/Library/MobileSubstrate/DynamicLibraries/VelloraComposer.dylib",
            lib / "testing" / "VelloraComposer.so" },
    };
}

struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
};

const std::vector<Damage> s_damages = {
    { "deleted", [](const fs::path& file) { fs::remove(file); } },
    { "cut short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); } },
    { "grown", [](const fs::path& file) { std::ofstream(file, std::ios::app | std::ios::binary) << "extra"; } },
    // Same size, other bytes, and a time of its own: the size alone says nothing.
    { "overwritten in place",
        [](const fs::path& file) {
            auto size = fs::file_size(file);
            std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << std::string(size, 'x');
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
        } },
};

} // namespace

TEST(DeviceInstall, AnInstalledRootInstallsAgainWithoutChangingWhatIsInPlace)
{
    vellora::test::ScratchDevice device;
    for (const auto& file : installedFiles()) {
        SCOPED_TRACE(file.name);
        fs::path installed = device.resolve(file.phonePath);
        auto before = fs::last_write_time(installed);
        ASSERT_TRUE(device::installDeviceRoot().ok());
        EXPECT_EQ(fs::last_write_time(installed), before);
        EXPECT_EQ(readFile(installed), readFile(file.buildFile));
    }
}

TEST(DeviceInstall, ADamagedFileOfTheRootIsPutBackFromTheBuild)
{
    for (const auto& damage : s_damages) {
        for (const auto& file : installedFiles()) {
            SCOPED_TRACE(std::string(file.name) + " " + damage.name);
            vellora::test::ScratchDevice device;
            fs::path installed = device.resolve(file.phonePath);
            damage.apply(installed);
            ASSERT_NE(readFile(installed), readFile(file.buildFile)) << "the damage changed nothing";

            auto reinstalled = device::installDeviceRoot();
            ASSERT_TRUE(reinstalled.ok()) << reinstalled.error().message;
            EXPECT_EQ(readFile(installed), readFile(file.buildFile));
            EXPECT_EQ(fs::last_write_time(installed), fs::last_write_time(file.buildFile));
        }
    }
}
