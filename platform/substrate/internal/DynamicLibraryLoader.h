#pragma once

// MobileSubstrate's loader: at process start it loads every library of the device's
// DynamicLibraries folder into the process.

#include "platform/device/ErrorOr.h"

#include <filesystem>
#include <vector>

namespace substrate {

struct DynamicLibraryLoadReport {
    std::vector<std::filesystem::path> loaded;
    // One per library that would not load or was skipped, saying which and why.
    std::vector<device::Error> failures;
};

// Loads every "*.dylib" file of <root>/Library/MobileSubstrate/DynamicLibraries in name
// order through objc_loadImage (initialisers, then category loads). A library that fails
// to load is reported and the others still load. A missing folder loads nothing.
// Only the person's (or root's) own libraries that nobody else can write are loaded: a
// symbolic link, another user's library or one writable by group or others is skipped
// and reported, and so is the whole folder when it is not the person's own.
DynamicLibraryLoadReport loadDynamicLibraries();

} // namespace substrate
