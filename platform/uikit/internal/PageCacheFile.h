#pragma once

// The bytes of a page a web view has loaded, kept as a browser keeps a loaded resource:
// in a cache file rather than in the app's memory, mapped whenever the view needs them (a
// copy), so that only what is read comes into memory and what has been read can leave it
// again (foundation/MappedBytes). The file has no name (or loses it at once where the file
// system cannot make it so), so it is gone with the view and its mappings, however the
// process ends. Where no file can be made or written, the bytes stay in memory.

#include "platform/foundation/PlistValue.h"

namespace uikit {

class PageCacheFile {
public:
    PageCacheFile() = default;
    explicit PageCacheFile(foundation::SharedBytes bytes);
    ~PageCacheFile();
    PageCacheFile(PageCacheFile&& other) noexcept;
    PageCacheFile& operator=(PageCacheFile&& other) noexcept;

    // The bytes as they were given, valid however long they are held, the cache file
    // gone or not; empty when the file can no longer be read.
    foundation::SharedBytes read() const;

private:
    int m_fd = -1;
    std::size_t m_size = 0;
    foundation::SharedBytes m_inMemory; // when there is no file
};

} // namespace uikit
