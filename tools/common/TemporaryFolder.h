#pragma once

// A new, empty folder of one's own, named "<prefix>-XXXXXX", under `parent` or else the
// system's temporary folder; the destructor removes it with everything in it, unless it
// is kept.
// For the demo, the tests, the benchmarks and the fuzz targets alike.

#include <filesystem>
#include <string>

namespace vellora {

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix = "vellora", const std::filesystem::path& parent = {});
    ~TemporaryFolder();
    TemporaryFolder(TemporaryFolder&& other) noexcept;
    TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Empty when the folder could not be made; error() says why.
    const std::filesystem::path& path() const { return m_path; }
    explicit operator bool() const { return !m_path.empty(); }
    const std::string& error() const { return m_error; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return m_path / name; }

    // Leaves the folder in place at the end.
    void keep() { m_kept = true; }

private:
    std::filesystem::path m_path;
    std::string m_error;
    bool m_kept = false;
};

} // namespace vellora
