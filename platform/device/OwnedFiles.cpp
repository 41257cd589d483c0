#include "platform/device/OwnedFiles.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/FileDescriptor.h"
#include "platform/device/FileError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace device {

using device::Error;
using device::ErrorOr;
namespace fs = std::filesystem;

namespace {

std::string userName(uid_t uid)
{
    std::string name = "uid " + std::to_string(uid);
    if (const passwd* entry = ::getpwuid(uid); entry && entry->pw_name)
        return std::string(entry->pw_name) + " (" + name + ")";
    return name;
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

Error notOwn(const fs::path& path, const std::string& why, const struct stat* info = nullptr)
{
    std::string mend = info && info->st_uid == ::geteuid() ? " (chmod 700 " + path.string() + ")" : "";
    return Error { "the device folder " + path.string() + " " + why
        + "; a device's folders must be yours alone" + mend };
}

// The components of `folder` below the device root, or nullopt when it is not under it.
std::optional<std::vector<std::string>> componentsBelowRoot(const fs::path& folder)
{
    const fs::path root = DeviceRoot::current();
    const fs::path relative = folder.lexically_normal().lexically_relative(root);
    if (relative.empty())
        return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.push_back(part.string());
    }
    return parts;
}

// Missing folders of an absolute `folder`, made 0700 from the top down; the existing
// ones are left as they are.
ErrorOr<void> makeMissingFolders(const fs::path& folder)
{
    std::vector<fs::path> missing;
    struct stat info { };
    for (fs::path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
        if (::stat(at.c_str(), &info) == 0)
            break;
        if (errno != ENOENT)
            return fileError("make the folder", at, errno);
        missing.push_back(at);
        if (at == at.root_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return fileError("make the folder", *it, errno);
    }
    return {};
}

// The root opened, after its checks: it may be a link of the person's (or root's) to a
// folder of theirs, since it is the person who names it.
ErrorOr<int> openRoot(const fs::path& root, bool create)
{
    if (create) {
        if (auto made = makeMissingFolders(root); !made)
            return made.error();
    }
    struct stat link { };
    if (::lstat(root.c_str(), &link) != 0)
        return fileError("open the device root", root, errno);
    if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid() && link.st_uid != 0)
        return Error { "the device root " + root.string() + " is a symbolic link of " + userName(link.st_uid)
            + ", not yours; choose a folder of your own" };
    FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info { };
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        return fileError("open the device root", root, errno);
    if (auto why = whyNotOwn(info))
        return Error { "the device root " + root.string() + " " + *why + "; choose a folder of your own"
            + (info.st_uid == ::geteuid() ? " or close it to others (chmod 700 " + root.string() + ")"
                                          : "") };
    return fd.release();
}

// Walks from the root to `folder`, a step at a time and never through a link, making
// the missing steps when `create` says so.
ErrorOr<void> walkPrivateFolders(const fs::path& folder, bool create)
{
    auto parts = componentsBelowRoot(folder);
    if (!parts) {
        if (!create)
            return {};
        return makeMissingFolders(folder);
    }
    const fs::path root = DeviceRoot::current();
    struct stat info { };
    if (!create && ::lstat(root.c_str(), &info) != 0 && errno == ENOENT)
        return {};
    auto opened = openRoot(root, create);
    if (!opened)
        return opened.error();
    FileDescriptor at(*opened);
    fs::path path = root;
    for (const std::string& part : *parts) {
        path /= part;
        if (create && ::mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            return fileError("make the folder", path, errno);
        FileDescriptor next(
            ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ENOENT && !create)
                return {};
            if (::fstatat(at.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(info.st_mode))
                    return notOwn(path, "is a symbolic link, which the device never follows");
                if (!S_ISDIR(info.st_mode))
                    return Error { "the device folder " + path.string() + " is a file, not a folder" };
            }
            return fileError("open the folder", path, errno);
        }
        if (::fstat(next.get(), &info) != 0)
            return fileError("read the folder", path, errno);
        if (auto why = whyNotOwn(info))
            return notOwn(path, *why, &info);
        // Made 0755 by an older build: closed to others now.
        if (create && (info.st_mode & 077) != 0 && ::fchmod(next.get(), 0700) != 0)
            return fileError("close the folder to others", path, errno);
        at = std::move(next);
    }
    return {};
}

} // namespace

std::optional<std::string> whyNotOwn(const struct stat& info, Owners owners)
{
    if (S_ISLNK(info.st_mode))
        return "is a symbolic link, which the device never follows";
    const uid_t me = ::geteuid();
    if (info.st_uid != me && !(owners == Owners::PersonOrRoot && info.st_uid == 0))
        return "belongs to " + userName(info.st_uid) + ", not to you, " + userName(me);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const char* who = (info.st_mode & S_IWGRP) && (info.st_mode & S_IWOTH) ? "group and others"
            : (info.st_mode & S_IWGRP)                                         ? "its group"
                                                                               : "others";
        return std::string("is writable by ") + who + " (mode " + octal(info.st_mode) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> whyNotOwn(const fs::path& path, Owners owners)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "does not exist" : "cannot be read: " + fileErrorText(errno, path);
    return whyNotOwn(info, owners);
}

ErrorOr<void> checkPrivateFolders(const fs::path& folder)
{
    return walkPrivateFolders(folder, false);
}

ErrorOr<void> makePrivateFolders(const fs::path& folder)
{
    return walkPrivateFolders(folder, true);
}

ErrorOr<int> openPrivateFile(const fs::path& path, int flags, std::string_view action)
{
    // O_NONBLOCK: a FIFO in the file's place must not hold the writer up; it is refused
    // below like any other file that is not a regular one.
    FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        int error = errno;
        struct stat found { };
        if (::lstat(path.c_str(), &found) == 0) {
            if (S_ISLNK(found.st_mode))
                error = ELOOP;
            else if (!S_ISREG(found.st_mode))
                return Error { "cannot " + std::string(action) + ": " + path.string()
                    + " is not a regular file" };
        }
        return fileError(action, path, error);
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return fileError(action, path, errno);
    if (!S_ISREG(info.st_mode))
        return Error { "cannot " + std::string(action) + ": " + path.string() + " is not a regular file" };
    if (auto why = whyNotOwn(info); why && info.st_uid != ::geteuid())
        return Error { "cannot " + std::string(action) + ": " + path.string() + " " + *why };
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0600) != 0)
        return fileError(action, path, errno);
    if (int status = ::fcntl(fd.get(), F_GETFL); status >= 0)
        ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd.release();
}

} // namespace device
