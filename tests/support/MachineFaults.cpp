/*
 * Checks what each fault needs on this machine, and builds the command lines and the small file
 * system that produce it. The whyNo functions stop at the first requirement that is not met and
 * return its reason. The two command builders only assemble words, neither checking nor running
 * anything, so a test asks the matching whyNo function first. SmallTmpfs keeps a failed mount's
 * reason in m_error and leaves m_path empty, which its destructor takes to mean there is nothing
 * to undo.
 */
#include "tests/support/MachineFaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

namespace vellora::test {

namespace fs = std::filesystem;

namespace {

bool onPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry is still tried. With "/usr/bin:/bin" (13
    // characters) start goes 0, 9, 14, and 14 ends the loop. An empty entry leaves just the
    // program's name, which is looked up in the working directory.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::optional<std::string> whyNoFiuRun()
{
#if defined(__SANITIZE_ADDRESS__)
    // libfiu's preloaded malloc wrappers and AddressSanitizer's own crash the program at
    // its start, before a failure point is ever reached.
    return "fiu-run cannot run a program built with AddressSanitizer (this build is)";
#endif
    if (!onPath("fiu-run"))
        return "fiu-run is not installed (Debian's fiu-utils; scripts/install-deps installs it)";
    if (::access("/usr/lib/fiu/fiu_posix_preload.so", R_OK) != 0
        && ::access("/usr/lib/x86_64-linux-gnu/fiu/fiu_posix_preload.so", R_OK) != 0)
        return "libfiu's POSIX preload library is missing";
    return std::nullopt;
}

std::optional<std::string> whyNoFaketime()
{
    if (!onPath("faketime"))
        return "faketime is not installed (Debian's faketime; scripts/install-deps installs it)";
    return std::nullopt;
}

std::optional<std::string> whyNoSecondUser()
{
    if (::geteuid() != 0)
        return "needs root, to run a program as a second user";
    if (!::getpwnam("nobody"))
        return "this machine has no user 'nobody'";
    if (!onPath("runuser"))
        return "runuser is not installed";
    return std::nullopt;
}

std::vector<std::string> underFiuRun(const std::vector<std::string>& enables, std::vector<std::string> command)
{
    std::vector<std::string> words { "fiu-run", "-x", "-f", "" };
    // Each failure point gets a -c of its own: two of them and a one-word command make 4 + 4 + 1 =
    // 9 words.
    for (const std::string& enable : enables) {
        words.push_back("-c");
        words.push_back(enable);
    }
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

std::vector<std::string> asSecondUser(std::vector<std::string> command)
{
    // The "--" ends runuser's own options, so words of the command that begin with a dash reach
    // the command.
    std::vector<std::string> words { "runuser", "-u", "nobody", "--" };
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

SmallTmpfs::SmallTmpfs(const fs::path& parent, std::size_t bytes, const std::string& name)
{
    if (::geteuid() != 0) {
        m_error = "needs root, to mount a small tmpfs";
        return;
    }
    fs::path folder = parent / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        m_error = "cannot make " + folder.string() + ": " + ec.message();
        return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        // Built before the folder is removed, because that removal's system calls may overwrite
        // errno.
        m_error = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
        fs::remove(folder, ec);
        return;
    }
    // Set only once the mount has succeeded, so the destructor never unmounts a folder this object
    // did not mount.
    m_path = folder;
}

SmallTmpfs::~SmallTmpfs()
{
    if (m_path.empty())
        return;
    ::umount2(m_path.c_str(), MNT_DETACH);
    // MNT_DETACH takes the mount off the folder even while files on it are open. The removal
    // reports through ec because a destructor must not throw.
    std::error_code ec;
    fs::remove(m_path, ec);
}

void SmallTmpfs::fill(std::size_t leaveBytes) const
{
    fs::path filler = m_path / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    static const std::string block(4096, 'x');
    // A short write still counts as progress; the loop ends when a write adds nothing or fails,
    // normally because the space has run out.
    for (;;) {
        ssize_t written = ::write(fd, block.data(), block.size());
        if (written <= 0)
            break;
    }
    ::close(fd);
    // Space is given back by cutting the filler's end: a filler of 1048576 bytes with leaveBytes
    // 8192 shrinks to 1040384. Asking for more than the filler holds empties it.
    if (leaveBytes > 0) {
        auto size = fs::file_size(filler);
        fs::resize_file(filler, size > leaveBytes ? size - leaveBytes : 0);
    }
}

} // namespace vellora::test
