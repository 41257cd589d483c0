// A framework's test seams, by a path from here.
#include "../../../platform/foundation/testing/FetchSeams.h"
