#pragma once

// The throw-away device a fuzz target runs on, made once per process in
// LLVMFuzzerInitialize: a device root in a new folder under $VELLORA_FUZZ_TMP (else
// /dev/shm, else the temporary folder; the targets write files on every input, and memory
// makes their fsyncs cheap), installed from this build and made the process's current
// root. The folder is removed when the process ends normally; scripts/fuzz removes what a
// crash leaves behind.
//
// Nothing leaves the machine: every HTTP(S) fetch goes to a proxy on a loopback port that
// nobody listens on, so an image fetch of a page fails at once, and the platform's fetch
// time-out is cut to a fraction of a second as a second guard.

#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/foundation/testing/FetchSeams.h"
#include "platform/objc/internal/ImageLoader.h"
#include "platform/uikit/UIPasteboard.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace vellora::fuzz {

inline std::filesystem::path scratchParent()
{
    if (const char* chosen = std::getenv("VELLORA_FUZZ_TMP"); chosen && *chosen)
        return chosen;
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

inline void keepFetchesOnThisMachine()
{
    // The port of the discard service: nothing listens there on a build machine, so a
    // connection is refused at once.
    for (const char* variable : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY" })
        ::setenv(variable, "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    static foundation::testing::ScopedFetchTimeout s_shortFetches(0.2);
}

[[noreturn]] inline void giveUp(const std::string& what)
{
    std::fprintf(stderr, "fuzz target set-up: %s\n", what.c_str());
    std::exit(1);
}

// Makes and installs the device root, or ends the process saying why.
inline std::filesystem::path makeThrowAwayDevice()
{
    keepFetchesOnThisMachine();
    std::filesystem::path parent = scratchParent();
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    // Removed when the process ends.
    static vellora::TemporaryFolder s_folder("vellora-fuzz", parent);
    if (!s_folder)
        giveUp("cannot make a folder under " + parent.string() + ": " + s_folder.error());
    const std::filesystem::path& s_root = s_folder.path();
    device::DeviceRoot::setCurrent(s_root);
    ::setenv("VELLORA_DEVICE", s_root.c_str(), 1);
    if (auto installed = device::installDeviceRoot(); !installed)
        giveUp("installing the device root: " + installed.error().message);
    device::DeviceFacts::reload();
    return s_root;
}

// Loads the plug-in bundle installed in the current root, as the ActionMenu host does.
inline void loadPlugin()
{
    auto bundle = device::DeviceRoot::resolve(device::paths::actionMenuPlugins) / "Vellora.bundle";
    if (auto loaded = objc::objc_loadImage(bundle / "Vellora"); !loaded)
        giveUp("loading the plug-in: " + loaded.error().message);
}

// Writes `size` bytes to `path` as they are (the file's contents replaced in place), or
// ends the process.
inline void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        giveUp("cannot write " + path.string());
    for (std::size_t written = 0; written < size;) {
        ssize_t count = ::write(fd, data + written, size - written);
        if (count <= 0)
            giveUp("cannot write " + path.string());
        written += std::size_t(count);
    }
    ::close(fd);
}

// Puts `size` bytes at `path` as a new file renamed over the old one, as the platform's
// own writers replace their files: a reader that keeps what it read until the file's
// identity changes (inode, size, change time) reads every input afresh.
inline void replaceFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    std::filesystem::path fresh = path;
    fresh += ".fuzz-new";
    writeFile(fresh, data, size);
    if (std::rename(fresh.c_str(), path.c_str()) != 0)
        giveUp("cannot rename " + fresh.string());
}

// The bytes the pasteboard's file holds for `items` (as UIPasteboard::setItems writes them).
inline foundation::Bytes pasteboardFileBytes(const std::vector<uikit::PasteboardItem>& items)
{
    foundation::PlistValue::Array array(items.begin(), items.end());
    return foundation::plistToBytes(
        foundation::PlistValue(std::move(array)), foundation::PlistFormat::Binary);
}

} // namespace vellora::fuzz
