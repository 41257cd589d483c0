#include "platform/device/FileError.h"

#include <cerrno>
#include <cstring>

namespace device {

std::string fileErrorText(int error, const std::filesystem::path& path)
{
    const std::string where = " (" + path.string() + ")";
    switch (error) {
    case ENOSPC:
        return "no space left on the device" + where;
    case EDQUOT:
        return "the disk quota is used up" + where;
    case EROFS:
        return "the device is on a read-only file system" + where;
    case ELOOP:
        // Every file of the device is opened without following a link at its end.
        return path.string() + " is a symbolic link, which the device never follows";
    case EACCES:
    case EPERM:
        return "permission denied" + where;
    case ENOENT:
        return "no such file or folder" + where;
    default: {
        std::string reason = std::strerror(error);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z'
            && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
            reason[0] = char(reason[0] - 'A' + 'a');
        return reason + where;
    }
    }
}

device::Error fileError(std::string_view action, const std::filesystem::path& path, int error)
{
    return device::Error { "cannot " + std::string(action) + ": " + fileErrorText(error, path), error };
}

} // namespace device
