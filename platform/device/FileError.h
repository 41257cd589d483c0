#pragma once

// The words for a file operation that failed: what the person can act on, and the path it
// failed on. Every tool and framework of the device words its file errors here, so a full
// disk reads the same wherever it is met.

#include "platform/device/ErrorOr.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace device {

// The reason of `error` (an errno value) at `path`: "no space left on the device (PATH)",
// "PATH is a symbolic link, which the device never follows", "permission denied (PATH)" ...
std::string fileErrorText(int error, const std::filesystem::path& path);

// "cannot <action>: <fileErrorText>", such as "cannot write the pid file: no space left on
// the device (PATH)".
device::Error fileError(std::string_view action, const std::filesystem::path& path, int error);

} // namespace device
