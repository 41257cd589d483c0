#pragma once

// Loading a library image into the process, as dyld does on the phone: its load-time
// initialisers run, then the class-load methods its categories registered.

#include "platform/device/ErrorOr.h"

#include <filesystem>

namespace objc {

// dlopen()s `path` with every symbol resolved now and made global, then runs the pending
// category loads. The error carries dlerror()'s text.
device::ErrorOr<void> objc_loadImage(const std::filesystem::path& path);

} // namespace objc
