#pragma once

// Starting and stopping the processes of the simulated device, and installing a device
// root. The executables (springboard, app, settings) and the deliverables are found next
// to the running executable (the build's bin/ and lib/ folders), or under
// $VELLORA_BUILD_DIR.

#include "platform/foundation/ErrorOr.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace device {

// Creates the root's folders and installs into it: Vellora.bundle (the plug-in, its menu
// images, its specifier list) into the plug-ins folder, VelloraComposer into
// DynamicLibraries, the Settings app's localisation tables, the default device facts.
// Installing again refreshes the deliverables and keeps the user's state.
foundation::ErrorOr<void> installDeviceRoot();
// Stops the device and deletes everything in its root, once the root is known to be a
// device root (installDeviceRoot marks it so); any other folder is left untouched.
foundation::ErrorOr<void> resetDeviceRoot();

// Path of the executable `name` (springboard, app, settings) of this build.
std::filesystem::path toolPath(const std::string& name);
// Folder holding the built deliverables and resources.
std::filesystem::path libraryDirectory();

struct SpringboardStatus {
    bool running = false;
    int pid = 0;
};

SpringboardStatus springboardStatus();
// Starts springboard in the background unless it is running, and waits until its control
// socket answers.
foundation::ErrorOr<void> ensureSpringboardRunning();
// The same on a root installed just before, in this process.
foundation::ErrorOr<void> startSpringboardUnlessRunning();
foundation::ErrorOr<void> stopSpringboard();

} // namespace device
