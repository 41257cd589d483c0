// The general pasteboard read from arbitrary bytes in its file, as every app of the device
// reads it: the items, and each accessor the capture uses (images, addresses, strings,
// types, item sets, data of a type).
//
// Besides not crashing, the accessors agree with the items, and the items written back
// (the bytes setItems(items()) puts in the file, read again in memory rather than through
// a second atomic replacement of the file) are exactly the items read (compared as the
// file's bytes, so a NaN counts as equal to itself).

#include "fuzz/Check.h"
#include "fuzz/FuzzDevice.h"
#include "fuzz/Unfolding.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/uikit/UIPasteboard.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using uikit::PasteboardItem;
using uikit::UIPasteboard;
using vellora::fuzz::check;

std::filesystem::path s_file;

// The items of a pasteboard file's bytes, as the pasteboard reads them: the dictionaries of
// the top array.
VELLORA_FUZZ_CHECKING std::vector<PasteboardItem> itemsOf(const foundation::Bytes& file)
{
    std::vector<PasteboardItem> items;
    auto plist = foundation::plistFromBytes(file);
    check(plist && plist->array(), "the items written do not read as a list");
    for (const auto& value : *plist->array())
        if (const PasteboardItem* item = value.dictionary())
            items.push_back(*item);
    return items;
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
    if (vellora::fuzz::unfoldsAtLength({ data, size }))
        return -1;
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
    const foundation::Bytes written = vellora::fuzz::pasteboardFileBytes(items);
    check(vellora::fuzz::pasteboardFileBytes(itemsOf(written)) == written,
        "the items written back read as others");
    return 0;
}
