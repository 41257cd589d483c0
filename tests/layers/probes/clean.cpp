// What a deliverable may read: a framework's face, shared/, the C++ and POSIX library.
#include "platform/uikit/UIImage.h"
#include "shared/Names.h"

#include <unistd.h>
#include <vector>
