#include "composer/Branches.h"

namespace vellora::composer {

void composeMessage(const objc::id& app, const ShareRequest& request)
{
}

} // namespace vellora::composer
