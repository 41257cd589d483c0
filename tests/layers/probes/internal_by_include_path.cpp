// A framework's internals, by the include path.
#include "platform/foundation/internal/LazyLibrary.h"
