// The same, inside a framework's face.
#include "platform/probekit/ProbeKit.h"
