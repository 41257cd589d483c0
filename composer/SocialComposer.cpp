#include "composer/Branches.h"

namespace vellora::composer {

void composeSocialPost(const objc::id& app, const ShareRequest& request, const NSString& serviceType)
{
}

} // namespace vellora::composer
