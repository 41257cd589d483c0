#include "composer/Branches.h"

namespace vellora::composer {

void writeReminder(const ShareRequest& request)
{
}

} // namespace vellora::composer
