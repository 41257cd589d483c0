#include "composer/Branches.h"

namespace vellora::composer {

void writeNote(const ShareRequest& request)
{
}

} // namespace vellora::composer
