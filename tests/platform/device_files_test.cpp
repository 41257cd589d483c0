// The device's folders and files as its writers make and open them: 0700 and 0600, a
// device of an older build closed to others, nothing opened through a link or a FIFO.

#include "platform/device/DeviceRoot.h"
#include "platform/device/FileError.h"
#include "platform/device/OwnedFiles.h"
#include "tools/common/TemporaryFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is judged itself and not its target. The mask drops the file type and
// keeps the permission, set-id and sticky bits. A path that cannot be examined gives 0, which
// matches no mode expected here.
mode_t modeOf(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(DeviceFiles, FoldersAreMadeForThePersonAloneAndThoseOfAnOlderBuildAreClosedToOthers)
{
    vellora::TemporaryFolder root("vellora-files");
    // Gives the root a known mode that differs from 0700, so the check below can tell that it was
    // left alone.
    fs::permissions(root.path(), fs::perms(0755));
    device::DeviceRoot::setCurrent(root.path());
    fs::create_directories(root.path() / "private" / "var");
    fs::permissions(root.path() / "private", fs::perms(0755)); // as an older build made it

    ASSERT_TRUE(device::makePrivateFolders(root.path() / "private" / "var" / "run" / "vellora"));
    EXPECT_EQ(modeOf(root.path()), 0755u) << "the root is the person's choice";
    // The first folder existed with 0755 and must be tightened; the other two were made by the
    // call.
    for (const fs::path& folder : { root.path() / "private", root.path() / "private/var/run",
             root.path() / "private/var/run/vellora" }) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(modeOf(folder), 0700u);
    }

    // The link points to a folder inside the same root, and it is refused even so.
    fs::create_symlink(root.path() / "private", root.path() / "Library");
    auto linked = device::makePrivateFolders(root.path() / "Library" / "Caches");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().message.find("is a symbolic link"), std::string::npos) << linked.error().message;
    // The refusal must come before anything is made on the far side of the link.
    EXPECT_FALSE(fs::exists(root.path() / "private" / "Caches"));
    // Checking accepts a path whose last folders do not exist yet.
    EXPECT_TRUE(device::checkPrivateFolders(root.path() / "private" / "var" / "missing" / "below"));
}

TEST(DeviceFiles, AFileIsOpenedOnlyWhereARegularFileOfThePersonsIsOrNone)
{
    vellora::TemporaryFolder folder("vellora-files");
    const fs::path old = folder.path() / "old.log";
    std::ofstream(old) << "kept\n";
    fs::permissions(old, fs::perms(0644));
    auto opened = device::openPrivateFile(old, O_WRONLY | O_APPEND, "write the log");
    ASSERT_TRUE(opened) << opened.error().message;
    ::close(*opened);
    // Opening an existing file also narrows its mode, here from 0644 to 0600.
    EXPECT_EQ(modeOf(old), 0600u);

    auto made = device::openPrivateFile(folder.path() / "new.log", O_WRONLY | O_CREAT, "write the log");
    ASSERT_TRUE(made);
    ::close(*made);
    EXPECT_EQ(modeOf(folder.path() / "new.log"), 0600u);

    ASSERT_EQ(::mkfifo((folder.path() / "fifo.log").c_str(), 0600), 0);
    auto fifo = device::openPrivateFile(folder.path() / "fifo.log", O_WRONLY | O_CREAT, "write the log");
    ASSERT_FALSE(fifo); // at once, not held up by a FIFO nobody reads
    EXPECT_NE(fifo.error().message.find("is not a regular file"), std::string::npos) << fifo.error().message;

    // With O_CREAT and O_EXCL a plain open would say only that the file exists. The error must
    // name the link, and it carries the caller's words "mark the root".
    fs::create_symlink(old, folder.path() / "link.log");
    auto link
        = device::openPrivateFile(folder.path() / "link.log", O_WRONLY | O_CREAT | O_EXCL, "mark the root");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message,
        "cannot mark the root: " + (folder.path() / "link.log").string()
            + " is a symbolic link, which the device never follows");
}

TEST(DeviceFiles, AFullDiskIsToldInThePersonsWordsWithThePath)
{
    EXPECT_EQ(device::fileError("write", "/r/f", ENOSPC).message,
        "cannot write: no space left on the device (/r/f)");
    // The error number is kept beside the text, so a caller can act on the cause without reading
    // the message.
    EXPECT_EQ(device::fileError("write", "/r/f", ENOSPC).systemError, ENOSPC);
    // This form gives the reason and the path alone, without the "cannot write" that fileError
    // puts in front.
    EXPECT_EQ(device::fileErrorText(EIO, "/r/f"), "input/output error (/r/f)");
}

} // namespace
