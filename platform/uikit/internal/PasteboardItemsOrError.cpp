/*
 * Turns the pasteboard's calls that report failure through an NSError into ErrorOr values, with
 * errorOf() making the message for reading and writing alike.
 */
#include "platform/uikit/internal/PasteboardItemsOrError.h"

namespace uikit {

namespace {

device::Error errorOf(const Ref<foundation::NSError>& error)
{
    // A failure that set no error still gets a message.
    return device::Error { error ? error->localizedDescription().UTF8String() : "the pasteboard failed" };
}

} // namespace

device::ErrorOr<std::vector<PasteboardItem>> readItemsOrError(const UIPasteboard& pasteboard)
{
    Ref<foundation::NSError> error;
    auto items = pasteboard.readItems(&error);
    if (!items)
        return errorOf(error);
    // Moves the vector out of the local result, so the items are not copied.
    return std::move(*items);
}

device::ErrorOr<void> writeItemsOrError(UIPasteboard& pasteboard, std::vector<PasteboardItem> items)
{
    Ref<foundation::NSError> error;
    if (!pasteboard.writeItems(std::move(items), &error))
        return errorOf(error);
    return {};
}

} // namespace uikit
