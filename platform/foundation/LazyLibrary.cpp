/*
 * Opens the library on the first symbol request and looks names up in the kept handle.
 */
#include "platform/foundation/LazyLibrary.h"

#include <dlfcn.h>

namespace foundation {

void* LazyLibrary::symbol(const char* name)
{
    std::call_once(m_opened, [this] {
        m_handle = dlopen(m_file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            const char* reason = dlerror();
            std::lock_guard guard(m_errorLock);
            m_error = reason ? reason : "cannot open " + m_file;
        }
    });
    // The open has finished for every caller here, so m_handle no longer changes; a failed open is
    // not retried and its reason stays.
    std::lock_guard guard(m_errorLock);
    if (!m_handle)
        return nullptr;
    void* address = dlsym(m_handle, name);
    m_error = address ? std::string() : m_file + " has no " + name;
    return address;
}

std::string LazyLibrary::error() const
{
    std::lock_guard guard(m_errorLock);
    return m_error;
}

} // namespace foundation
