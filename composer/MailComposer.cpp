#include "composer/Branches.h"

namespace vellora::composer {

void composeMail(const objc::id& app, const ShareRequest& request)
{
}

} // namespace vellora::composer
