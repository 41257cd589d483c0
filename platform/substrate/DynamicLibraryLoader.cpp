/*
 * Lists the library folder, sorts what it finds, then loads one library at a time, so load order
 * does not depend on the file system.
 */
#include "platform/substrate/DynamicLibraryLoader.h"

#include "platform/device/DeviceRoot.h"
#include "platform/objc/ImageLoader.h"

#include <algorithm>

namespace substrate {

DynamicLibraryLoadReport loadDynamicLibraries()
{
    DynamicLibraryLoadReport report;
    auto folder = device::DeviceRoot::resolve(device::paths::dynamicLibraries);

    std::vector<std::filesystem::path> libraries;
    std::error_code error;
    // The error_code forms do not throw on file system errors; a missing folder sets `error` and
    // the loop body never runs.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".dylib" && it->is_regular_file(error))
            libraries.push_back(it->path());
    }
    // Names compare by character code, so "B.dylib" loads before "a.dylib".
    std::sort(libraries.begin(), libraries.end(),
        [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

    for (const auto& library : libraries) {
        if (auto loaded = objc::objc_loadImage(library); loaded)
            report.loaded.push_back(library);
        else
            report.failures.push_back(loaded.error());
    }
    return report;
}

} // namespace substrate
