#include "platform/objc/internal/ImageLoader.h"

#include "platform/objc/Runtime.h"

#include <dlfcn.h>

namespace objc {

device::ErrorOr<void> objc_loadImage(const std::filesystem::path& path)
{
    // The library's own initialisers run inside dlopen(); its categories' load methods
    // only queue themselves there, so that they run once the whole image is set up.
    if (!::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
        const char* reason = ::dlerror();
        return device::Error { reason ? reason : "cannot load " + path.string() };
    }
    objc_runPendingCategoryLoads();
    return {};
}

} // namespace objc
