/*
 * Opens the library once, on the first lookup, then resolves names in it; one mutex guards the
 * error text that lookups write and error() copies.
 */
#include "platform/foundation/internal/LazyLibrary.h"

#include <dlfcn.h>
#include <filesystem>

namespace foundation {

void* LazyLibrary::symbol(const char* name)
{
    // A failed open also uses up the flag, so later calls answer null without trying again.
    std::call_once(m_opened, [this] {
        m_handle = dlopen(m_file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            const char* reason = dlerror();
            std::lock_guard guard(m_errorLock);
            m_error = reason ? reason : "cannot open " + m_file;
        }
    });
    std::lock_guard guard(m_errorLock);
    if (!m_handle)
        return nullptr;
    void* address = dlsym(m_handle, name);
    m_error = address ? std::string() : m_file + " has no " + name;
    return address;
}

std::string LazyLibrary::besidePlatform(const std::string& fileName)
{
    // This function's own address identifies the loaded object that contains it, whose folder is
    // then used.
    Dl_info info {};
    if (!dladdr(reinterpret_cast<void*>(&LazyLibrary::besidePlatform), &info) || !info.dli_fname)
        return fileName;
    return (std::filesystem::path(info.dli_fname).parent_path() / fileName).string();
}

std::string LazyLibrary::error() const
{
    std::lock_guard guard(m_errorLock);
    return m_error;
}

} // namespace foundation
