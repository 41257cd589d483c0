// The device root, which is no framework of the phone.
#include "platform/device/DeviceRoot.h"
