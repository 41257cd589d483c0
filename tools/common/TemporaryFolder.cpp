/*
 * Owns a folder on disk through m_path: a non-empty path means there is one to remove, and moving
 * empties the source's path so that only one object removes it.
 */
#include "tools/common/TemporaryFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vellora {

TemporaryFolder::TemporaryFolder(const std::string& prefix, const std::filesystem::path& parent)
{
    std::error_code error;
    std::filesystem::path folder = parent.empty() ? std::filesystem::temp_directory_path(error) : parent;
    std::string pattern = (folder / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the X's in place; it is skipped when looking up the system's folder failed.
    if (error || !::mkdtemp(pattern.data())) {
        m_error = "cannot make a temporary folder " + pattern + ": "
            + (error ? error.message() : std::string(std::strerror(errno)));
        return;
    }
    m_path = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    if (m_path.empty() || m_kept)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
    , m_error(std::move(other.m_error))
    , m_kept(other.m_kept)
{
}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept
{
    if (this != &other) {
        // Takes over this object's old folder and removes it at the end of the block, unless it
        // was kept.
        TemporaryFolder gone(std::move(*this));
        m_path = std::exchange(other.m_path, {});
        m_error = std::move(other.m_error);
        m_kept = other.m_kept;
    }
    return *this;
}

} // namespace vellora
