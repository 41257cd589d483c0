#pragma once

// The machine's faults, injected for real for the fault tests: libfiu's `fiu-run`, a small
// tmpfs, `faketime`, a second user through `runuser`. Each maker answers, when the machine
// cannot have it, why not, so the test can skip with that reason.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellora::test {

// Why this machine cannot run the fault, or nothing when it can.
std::optional<std::string> whyNoFiuRun();
std::optional<std::string> whyNoFaketime();
std::optional<std::string> whyNoSecondUser(); // root and the user `nobody` are needed

// The words that run `command` under `fiu-run -x` with libfiu's POSIX failure points
// enabled, each as fiu-run's `-c` command ("enable name=posix/io/rw/write" or
// "enable_random name=posix/io/rw/*,probability=0.3"). Descriptor-less: remote control
// off.
std::vector<std::string> underFiuRun(const std::vector<std::string>& enables, std::vector<std::string> command);

// The words that run `command` as the user `nobody` (`runuser -u nobody --`).
std::vector<std::string> asSecondUser(std::vector<std::string> command);

// A tmpfs of `bytes` mounted on the folder `name` under `parent` (made when absent); unmounted
// at the end, and the folder removed. Empty path (with the reason in error()) where
// mounting is not allowed.
class SmallTmpfs {
public:
    SmallTmpfs(
        const std::filesystem::path& parent, std::size_t bytes, const std::string& name = "small-disk");
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    const std::string& error() const { return m_error; }
    // Fills the file system up to its last `leaveBytes` with one file, "filler".
    void fill(std::size_t leaveBytes = 0) const;

private:
    std::filesystem::path m_path;
    std::string m_error;
};

} // namespace vellora::test
