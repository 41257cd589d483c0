#pragma once

// Starting and stopping the processes of the simulated device, and installing a device
// root. The executables (springboard, app, settings) and the deliverables are found next
// to the running executable (the build's bin/ and lib/ folders), or under
// $VELLORA_BUILD_DIR.

#include "platform/device/ErrorOr.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace device {

// Whether the device root may be used: a root that is there must be a folder of the
// person's own, and so must every folder of it that the device uses (none a symbolic
// link, none writable by group or others); one that is no device root yet may hold only
// the device's first folders. Reads only. Its errors are bad input (a root to choose
// anew), never a failure of the device.
device::ErrorOr<void> checkDeviceRoot();
// Whether the root was installed as a device once (it holds the device's mark).
bool isDeviceRootInstalled();

// Checks the root (checkDeviceRoot), creates its folders (0700) and installs into it:
// Vellora.bundle (the plug-in, its menu images, its specifier list) into the plug-ins
// folder, VelloraComposer into DynamicLibraries, the Settings app's localisation tables, the default device
// facts. Installing again refreshes the deliverables and keeps the user's state; on a root whose files are
// all in place it writes nothing. Files are installed 0600.
device::ErrorOr<void> installDeviceRoot();
// Stops the device and deletes everything in its root, once the root is known to be a
// device root (installDeviceRoot marks it so); any other folder is left untouched.
device::ErrorOr<void> resetDeviceRoot();

// Path of the executable `name` (springboard, app, settings) of this build.
std::filesystem::path toolPath(const std::string& name);
// Folder holding the built deliverables and resources.
std::filesystem::path libraryDirectory();

struct SpringboardStatus {
    bool running = false;
    int pid = 0;
    // Why it cannot be told, when the pid file is there but cannot be read: then running
    // is false, and nothing may take the springboard for gone.
    std::string unknown;
};

SpringboardStatus springboardStatus();
// Installs the root (unless springboard already runs on it, which needs nothing written)
// and starts springboard in the background unless it is running, and waits until its
// control socket answers. Where it cannot be told whether one runs
// (SpringboardStatus::unknown), none is started and the pid file is left as it is.
device::ErrorOr<void> ensureSpringboardRunning();
// The same on a root installed just before, in this process.
device::ErrorOr<void> startSpringboardUnlessRunning();
device::ErrorOr<void> stopSpringboard();

} // namespace device
