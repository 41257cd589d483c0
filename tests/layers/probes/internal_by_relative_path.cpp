// A framework's internals, by a path from here.
#include "../../../platform/foundation/internal/LazyLibrary.h"
