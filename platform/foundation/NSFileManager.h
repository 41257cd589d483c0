#pragma once

// The file manager's calls that take the phone's paths ("/var/mobile/...").

#include "platform/foundation/NSString.h"
#include "platform/foundation/PlistValue.h"

#include <span>
#include <string>

namespace foundation {

class NSFileManager {
public:
    static NSFileManager& defaultManager();

    // fileSystemRepresentationWithPath: the path to hand the C library for the phone path
    // `path`. On the phone it is the path itself; this device keeps the phone's folders
    // under its root.
    std::string fileSystemRepresentationWithPath(const NSString& path) const;

    // createFileAtPath:contents:attributes: the file at the phone path `path` replaced
    // atomically and durably by `contents` (a reader sees the old file or the new one).
    // False when it was not, with the reason in `error` when given.
    bool createFileAtPath(
        const NSString& path, std::span<const std::uint8_t> contents, std::string* error = nullptr) const;
};

} // namespace foundation
