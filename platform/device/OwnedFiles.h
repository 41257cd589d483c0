#pragma once

// The device's files and folders are the person's own, as a phone's private data folders
// are: folders 0700, files 0600, each owned by the person, and nothing reached through a
// symbolic link that someone else may have put in its place. Every writer of the device
// makes its folders and opens its files here.

#include "platform/device/ErrorOr.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace device {

enum class Owners {
    Person, // the effective user alone
    PersonOrRoot, // also the system's administrator: a library installed by root is trusted too
};

// What keeps a file or folder, as lstat() described it in `info`, from being the person's
// own, as a phrase after its path: "is a symbolic link ...", "belongs to nobody (uid 65534),
// not to you (root)", "is writable by group and others (mode 0777)". Nothing when it is
// theirs.
std::optional<std::string> whyNotOwn(const struct stat& info, Owners owners = Owners::Person);
// The same for the entry at `path` itself (never followed): the phrase after its path, or
// nothing; a missing entry is "does not exist".
std::optional<std::string> whyNotOwn(const std::filesystem::path& path, Owners owners = Owners::Person);

// Every folder from the device root down to `folder` checked without following a link:
// each one that exists is a folder of the person's own, writable by nobody else. A folder
// not there yet is no fault. Writes nothing.
device::ErrorOr<void> checkPrivateFolders(const std::filesystem::path& folder);

// `folder` and every folder above it that is missing, made 0700; below the device root
// each step is checked as checkPrivateFolders checks it, and an existing folder of the
// device that others can still read is closed to them (a device made by an older build).
// A folder outside the device root is only made where missing.
device::ErrorOr<void> makePrivateFolders(const std::filesystem::path& folder);

// Opens `path` with `flags` (O_WRONLY or O_RDWR, and O_CREAT, O_EXCL, O_APPEND, O_TRUNC as
// wanted) never through a symbolic link: a new file is 0600; an existing one must be a
// regular file of the person's, and loses any access of group and others. Answers the
// descriptor (close-on-exec), or the error worded by fileError with `action`.
device::ErrorOr<int> openPrivateFile(const std::filesystem::path& path, int flags, std::string_view action);

} // namespace device
