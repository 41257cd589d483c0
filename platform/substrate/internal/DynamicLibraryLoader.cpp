#include "platform/substrate/internal/DynamicLibraryLoader.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/OwnedFiles.h"
#include "platform/objc/internal/ImageLoader.h"

#include <algorithm>

namespace substrate {

namespace {

// Code runs in the shell only from the person (or the system's administrator): a library
// someone else could have put or changed is never loaded.
std::optional<device::Error> untrusted(const std::filesystem::path& path)
{
    if (auto why = device::whyNotOwn(path, device::Owners::PersonOrRoot))
        return device::Error { "skipped " + path.string() + ": it " + *why
            + "; only libraries of yours (or root's) that nobody else can change are loaded" };
    return std::nullopt;
}

} // namespace

DynamicLibraryLoadReport loadDynamicLibraries()
{
    DynamicLibraryLoadReport report;
    auto folder = device::DeviceRoot::resolve(device::paths::dynamicLibraries);
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, missing)))
        return report;
    if (auto refused = untrusted(folder)) {
        report.failures.push_back(*refused);
        return report;
    }

    std::vector<std::filesystem::path> libraries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".dylib"
            && it->symlink_status(error).type() != std::filesystem::file_type::directory)
            libraries.push_back(it->path());
    }
    std::sort(libraries.begin(), libraries.end(),
        [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

    for (const auto& library : libraries) {
        if (auto refused = untrusted(library)) {
            report.failures.push_back(*refused);
            continue;
        }
        if (auto loaded = objc::objc_loadImage(library); loaded)
            report.loaded.push_back(library);
        else
            report.failures.push_back(loaded.error());
    }
    return report;
}

} // namespace substrate
