#pragma once

// MobileSubstrate's loader: at process start it loads every library of the device's
// DynamicLibraries folder into the process.

#include "platform/foundation/ErrorOr.h"

#include <filesystem>
#include <vector>

namespace substrate {

struct DynamicLibraryLoadReport {
    std::vector<std::filesystem::path> loaded;
    std::vector<foundation::Error> failures; // one per library that would not load
};

// Loads every "*.dylib" file of <root>/Library/MobileSubstrate/DynamicLibraries in name
// order through objc_loadImage (initialisers, then category loads). A library that fails
// to load is reported and the others still load. A missing folder loads nothing.
DynamicLibraryLoadReport loadDynamicLibraries();

} // namespace substrate
