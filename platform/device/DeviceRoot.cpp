#include "platform/device/DeviceRoot.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace device {

namespace {

std::mutex s_mutex;
std::optional<std::filesystem::path> s_current;
std::atomic<std::uint64_t> s_changes { 0 };

std::filesystem::path homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::filesystem::path defaultRoot()
{
    if (const char* root = std::getenv("VELLORA_DEVICE"); root && *root)
        return root;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::filesystem::path(data) / "vellora" / "device";
    return homeDirectory() / ".local" / "share" / "vellora" / "device";
}

std::filesystem::path absoluteOrAsGiven(const std::filesystem::path& path)
{
    // Made absolute at once, so a later chdir() does not move the root. Symlinks are not followed,
    // only the text is tidied.
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal();
}

} // namespace

std::filesystem::path DeviceRoot::current()
{
    std::lock_guard lock(s_mutex);
    if (!s_current)
        s_current = absoluteOrAsGiven(defaultRoot());
    return *s_current;
}

void DeviceRoot::setCurrent(const std::filesystem::path& root)
{
    std::lock_guard lock(s_mutex);
    s_current = absoluteOrAsGiven(root);
    // Raised after the path is stored, so whoever sees the new count also gets the new root.
    s_changes.fetch_add(1, std::memory_order_release);
}

std::uint64_t DeviceRoot::changes()
{
    return s_changes.load(std::memory_order_acquire);
}

std::filesystem::path DeviceRoot::resolve(std::string_view phonePath)
{
    // Component by component: "." and ".." (and empty components) are dropped, so no
    // phone path reaches outside the root. Built as one string: every file access of the
    // platform resolves its path, and a path appended to part by part splits itself anew
    // at each part.
    std::string result = current().native();
    result.reserve(result.size() + phonePath.size() + 1);
    std::size_t start = 0;
    while (start <= phonePath.size()) {
        std::size_t end = phonePath.find('/', start);
        if (end == std::string_view::npos)
            end = phonePath.size();
        std::string_view component = phonePath.substr(start, end - start);
        if (!component.empty() && component != "." && component != "..") {
            if (result.empty() || result.back() != '/')
                result += '/';
            result += component;
        }
        start = end + 1;
    }
    return result;
}

} // namespace device
