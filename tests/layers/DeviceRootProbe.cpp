// Compiled as a file of a deliverable: the framework header is found, the device root's
// header is not.
#include "platform/uikit/UIImage.h"

#include "platform/device/DeviceRoot.h"
