#pragma once

// A library that only a rarely used part of the platform needs, opened the first time that
// part asks for one of its functions instead of when the process starts, so a process that
// never needs it neither maps it nor binds its symbols. Once opened it stays for the life
// of the process. Safe to ask from any thread.

#include <mutex>
#include <string>

namespace foundation {

class LazyLibrary {
public:
    // `file` is a soname ("libicui18n.so.72", found as the dynamic loader finds libraries)
    // or a path.
    explicit LazyLibrary(std::string file)
        : m_file(std::move(file))
    {
    }

    // The path of `fileName` in the folder of the platform library, where the platform's
    // own objects opened on first use are built.
    static std::string besidePlatform(const std::string& fileName);

    // The address of `name`, or null when the library cannot be opened or lacks it.
    void* symbol(const char* name);
    // Sets the function pointer `slot` to the function `name`; answers whether it was found.
    template <class FunctionPointer> bool resolve(FunctionPointer& slot, const char* name)
    {
        slot = reinterpret_cast<FunctionPointer>(symbol(name));
        return slot != nullptr;
    }

    // Why the last symbol() answered null; empty when it did not.
    std::string error() const;

private:
    std::string m_file;
    std::once_flag m_opened;
    void* m_handle = nullptr;
    mutable std::mutex m_errorLock;
    std::string m_error;
};

} // namespace foundation
