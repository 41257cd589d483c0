#pragma once

// Runs the composer service inside a test process the way the springboard process does:
// a temporary device root with the built VelloraComposer installed, SpringBoard's class
// defined, the DynamicLibraries loaded through the platform's loader, the application
// object made through init sent via the runtime, and the main run loop on its virtual
// clock. The service's own entry points are reached through the loaded library.

#include "composer/ComposeWindow.h"
#include "platform/device/DeviceFacts.h"
#include "platform/device/DeviceProcess.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/RunLoop.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/substrate/DynamicLibraryLoader.h"
#include "platform/uikit/UIApplication.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace composer_test {

using objc::id;
using objc::Ref;
using vellora::composer::ComposerInterface;
using vellora::composer::ComposeWindowState;

inline objc::SEL sel(const char* name)
{
    return objc::sel_registerName(name);
}

// A fresh device root under the temporary folder, removed when the process ends.
inline std::filesystem::path makeTemporaryDeviceRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vellora-composer-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (!made)
        return {};
    static std::vector<std::filesystem::path> roots;
    if (roots.empty())
        std::atexit([] {
            std::error_code ignored;
            for (const auto& root : roots)
                std::filesystem::remove_all(root, ignored);
        });
    roots.emplace_back(made);
    device::DeviceRoot::setCurrent(made);
    ::setenv("VELLORA_DEVICE", made, 1);
    return made;
}

struct LoadedService {
    std::filesystem::path root;
    Ref<springboard::SpringBoard> app;
    // Null when the library installed nothing reachable (it did not load).
    const ComposerInterface* composer = nullptr;
};

// Installs the device root, applies `facts`, loads the DynamicLibraries and makes the
// application object through init. Call once per process, before anything else.
inline LoadedService loadService(const std::vector<std::pair<std::string, std::string>>& facts = {})
{
    LoadedService service;
    service.root = makeTemporaryDeviceRoot();
    if (auto installed = device::installDeviceRoot(); !installed)
        ADD_FAILURE() << installed.error().message;
    for (const auto& [key, value] : facts)
        if (auto stored = device::DeviceFacts::set(key, value); !stored)
            ADD_FAILURE() << stored.error().message;
    foundation::RunLoop::main().setVirtualClock(true);

    objc::Class* springBoardClass = springboard::SpringBoard::staticClass();
    auto report = substrate::loadDynamicLibraries();
    for (const auto& failure : report.failures)
        ADD_FAILURE() << failure.message;

    service.app = objc::alloc<springboard::SpringBoard>(springBoardClass);
    id initialised = objc::msgSend<id()>(service.app, sel("init"));
    uikit::setUIApp(initialised);

    using Lookup = const ComposerInterface* (*)();
    if (auto lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_DEFAULT, "VelloraComposerInterface")))
        service.composer = lookup();
    return service;
}

} // namespace composer_test
