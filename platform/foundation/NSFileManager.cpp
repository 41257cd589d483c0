/*
 * Maps phone paths to paths under the device root and writes files there, through one shared
 * manager.
 */
#include "platform/foundation/NSFileManager.h"

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/PlistIO.h"

namespace foundation {

NSFileManager& NSFileManager::defaultManager()
{
    static NSFileManager manager;
    return manager;
}

std::string NSFileManager::fileSystemRepresentationWithPath(const NSString& path) const
{
    return device::DeviceRoot::resolve(path.UTF8String()).string();
}

bool NSFileManager::createFileAtPath(
    const NSString& path, std::span<const std::uint8_t> contents, std::string* error) const
{
    // The path is resolved here, so callers pass the phone path, not an already resolved one.
    auto written = writeFileAtomically(
        fileSystemRepresentationWithPath(path), Bytes(contents.begin(), contents.end()));
    // On success `error` keeps its earlier content.
    if (!written && error)
        *error = written.error().message;
    return bool(written);
}

} // namespace foundation
