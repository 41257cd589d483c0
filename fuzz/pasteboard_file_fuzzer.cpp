// The general pasteboard read from arbitrary bytes in its file, as every app of the device
// reads it: the items, and each accessor the capture uses (images, addresses, strings,
// types, item sets, data of a type).
//
// Besides not crashing, the accessors agree with the items, and writing the items back
// (setItems(items())) stores them exactly as they were read (compared as the file's bytes,
// so a NaN counts as equal to itself).

#include "fuzz/FuzzDevice.h"
#include "platform/foundation/PlistIO.h"
#include "platform/uikit/UIPasteboard.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using uikit::PasteboardItem;
using uikit::UIPasteboard;

std::filesystem::path s_file;

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "pasteboard file: %s\n", what);
        std::abort();
    }
}

foundation::Bytes asFileBytes(const std::vector<PasteboardItem>& items)
{
    foundation::PlistValue::Array array(items.begin(), items.end());
    return foundation::plistToBytes(foundation::PlistValue(std::move(array)), foundation::PlistFormat::Binary);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vellora::fuzz::makeThrowAwayDevice();
    s_file = device::DeviceRoot::resolve(device::paths::pasteboard);
    std::filesystem::create_directories(s_file.parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vellora::fuzz::replaceFile(s_file, data, size);
    auto pasteboard = UIPasteboard::generalPasteboard();
    const std::vector<PasteboardItem> items = pasteboard->items();

    check(pasteboard->images().size() <= items.size(), "more images than items");
    check(pasteboard->URLs().size() <= items.size(), "more addresses than items");
    check(pasteboard->strings().size() <= items.size(), "more strings than items");
    check((pasteboard->image() != nullptr) <= !items.empty(), "an image of no item");
    check((pasteboard->URL() != nullptr) <= !items.empty(), "an address of no item");

    const auto types = pasteboard->pasteboardTypes();
    check(types.size() == (items.empty() ? 0 : items.front().size()), "the types are not the first item's");
    const auto itemSet = pasteboard->itemSetWithPasteboardTypes(types);
    check(items.empty() == itemSet.empty(), "an item set without the first item");
    check(itemSet.empty() || *itemSet.rbegin() < items.size(), "an item set beyond the items");
    check(pasteboard->dataForPasteboardType(uikit::kWebArchivePboardType, itemSet).size() <= itemSet.size(),
        "more web archives than items in the set");

    if (items.empty())
        return 0;
    check(bool(pasteboard->writeItems(items)), "the items read cannot be written back");
    check(asFileBytes(pasteboard->items()) == asFileBytes(items), "the items written back read as others");
    return 0;
}
