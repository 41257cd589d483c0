#pragma once

// A pasteboard's items or the reason they cannot be read or written, as a result value:
// for the device's tools and tests, which tell the person what the phone keeps to itself.

#include "platform/device/ErrorOr.h"
#include "platform/uikit/UIPasteboard.h"

#include <vector>

namespace uikit {

device::ErrorOr<std::vector<PasteboardItem>> readItemsOrError(const UIPasteboard& pasteboard);
device::ErrorOr<void> writeItemsOrError(UIPasteboard& pasteboard, std::vector<PasteboardItem> items);

} // namespace uikit
