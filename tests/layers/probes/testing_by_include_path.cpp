// A framework's test seams, by the include path.
#include "platform/foundation/testing/FetchSeams.h"
