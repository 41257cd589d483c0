// `vellora pasteboard [--json]`, `pasteboard set SELECTION...`, `pasteboard clear`,
// `pasteboard restore`: the general pasteboard's items, as every app process of the device
// sees them, and the person's earlier items when a share could not put them back (they
// wait kept aside until the next share, or `pasteboard restore`, puts them back). Byte
// blobs are shown by length and SHA-256, never inline.

#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/internal/PasteboardItemsOrError.h"
#include "shared/Names.h"
#include "tools/common/PlistJSON.h"
#include "tools/common/Selection.h"
#include "tools/common/TerminalText.h"
#include "tools/common/SelectionWords.h"
#include "tools/vellora/Verb.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vellora::cli {

namespace {

using foundation::Bytes;
using foundation::PlistValue;

// One line for an item's value, as JSON writes it, its control characters escaped and a
// long one cut (--json gives it whole).
std::string describe(const PlistValue& value)
{
    if (const auto* data = value.data())
        return std::to_string(data->size()) + " bytes, sha256 " + foundation::sha256Hex(*data);
    nlohmann::json json
        = value.string() ? nlohmann::json(value.string()->UTF8String()) : foundation::jsonFromPlist(value);
    std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto cut = TerminalText::shortened(text, TerminalText::kShownCharacters, 1);
    return TerminalText::escapedLine(cut.kept) + TerminalText::leftOutNote(cut.leftOut);
}

using Items = std::vector<uikit::PasteboardItem>;

nlohmann::json itemsJSON(const Items& items)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items)
        list.push_back(foundation::jsonFromPlist(PlistValue(item)));
    return list;
}

void printItems(const Items& items, const std::string& indent)
{
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::cout << indent << "item " << i + 1 << '\n';
        for (const auto& [type, value] : items[i])
            std::cout << indent << "  " << TerminalText::escapedLine(type.UTF8String()) << ": "
                      << describe(value) << '\n';
    }
}

foundation::Ref<uikit::UIPasteboard> keptPasteboard()
{
    return uikit::UIPasteboard::pasteboardWithName(vellora::kKeptPasteboardName, false);
}

int show(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("unknown pasteboard verb '" + invocation.args[0]
            + "'; use: pasteboard [--json], pasteboard set SELECTION..., pasteboard clear, pasteboard "
              "restore");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    auto read = uikit::readItemsOrError(*uikit::UIPasteboard::generalPasteboard());
    if (!read)
        return deviceFailure(read.error().message);
    const auto& items = read.value();
    // What a share could not put back, told beside what the pasteboard holds now.
    auto kept = keptPasteboard();
    auto keptItems = kept ? uikit::readItemsOrError(*kept) : device::ErrorOr<Items>(Items {});
    if (!keptItems)
        return deviceFailure("the items a share kept aside cannot be read: " + keptItems.error().message);
    if (invocation.json) {
        nlohmann::json shown { { "items", itemsJSON(items) } };
        if (kept)
            shown["kept"] = { { "file", kept->filePath().string() }, { "items", itemsJSON(*keptItems) } };
        std::cout << shown.dump(2) << '\n';
        return kOk;
    }
    if (items.empty())
        std::cout << "the pasteboard is empty\n";
    printItems(items, "");
    if (kept) {
        std::cout << "kept aside by a share that could not put them back ("
                  << TerminalText::escapedLine(kept->filePath().string())
                  << "); `vellora pasteboard restore` puts them back:\n";
        printItems(*keptItems, "  ");
    }
    return kOk;
}

// What --json of `pasteboard set` and `pasteboard clear` prints: the pasteboard after.
int showAsJson()
{
    // A fresh Invocation has no args, so show does not reject the words that were given to set.
    // The pasteboard is read anew, and a failure of that read becomes the status of the calling
    // verb.
    Invocation shown;
    shown.json = true;
    return show(shown);
}

int set(const Invocation& invocation)
{
    if (std::find(invocation.args.begin(), invocation.args.end(), "--no-copy") != invocation.args.end())
        return badUsage("pasteboard set copies the selection: --no-copy does not apply here");
    auto words = SelectionWords::expand(invocation.args);
    if (!words)
        return badUsage("pasteboard set: " + words.error().message);
    auto responder = device::Selection::responderFromArguments(*words);
    if (!responder)
        return badUsage("pasteboard set: " + responder.error().message);
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    // The copy itself fails silently, as on the phone; a pasteboard that cannot take it
    // is named here, and so is a write of the copy that failed (a full disk, a lock file
    // that is no file of the device's own).
    if (auto read = uikit::readItemsOrError(*uikit::UIPasteboard::generalPasteboard()); !read)
        return deviceFailure("pasteboard set: " + read.error().message);
    std::string failure;
    uikit::UIPasteboard::setReportObserver([&failure](const uikit::UIPasteboard::Report& report) {
        if (report.event == uikit::UIPasteboard::Report::Event::WriteFailed && failure.empty())
            failure = report.reason;
    });
    objc::msgSend<void(objc::id)>(*responder, objc::sel_registerName("copy:"), objc::id());
    uikit::UIPasteboard::setReportObserver({});
    if (!failure.empty())
        return deviceFailure("pasteboard set: the copy did not reach the pasteboard: " + failure);
    return invocation.json ? showAsJson() : kOk;
}

int clear(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("pasteboard clear takes no words");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    if (auto written = uikit::writeItemsOrError(*uikit::UIPasteboard::generalPasteboard(), {}); !written)
        return deviceFailure(written.error().message);
    return invocation.json ? showAsJson() : kOk;
}

// The kept items back on the pasteboard, then no longer kept: what the next share would
// do first.
int restore(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("pasteboard restore takes no words");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    auto kept = keptPasteboard();
    if (!kept) {
        std::cerr << "vellora: no share kept items aside: there is nothing to restore\n";
        return invocation.json ? showAsJson() : kOk;
    }
    auto items = uikit::readItemsOrError(*kept);
    if (!items)
        return deviceFailure("the kept items cannot be read: " + items.error().message);
    if (auto written
        = uikit::writeItemsOrError(*uikit::UIPasteboard::generalPasteboard(), std::move(items).value());
        !written)
        return deviceFailure("the kept items were not put back: " + written.error().message);
    uikit::UIPasteboard::removePasteboardWithName(vellora::kKeptPasteboardName);
    if (keptPasteboard())
        return deviceFailure(
            "the kept items are back, but " + kept->filePath().string() + " could not be removed");
    return invocation.json ? showAsJson() : kOk;
}

const Verb s_show("pasteboard", "pasteboard [--json]   the general pasteboard's items", &show);
const Verb s_set(
    "pasteboard set", "pasteboard set SELECTION...   copy a selection onto the pasteboard", &set);
const Verb s_clear("pasteboard clear", "pasteboard clear   empty the pasteboard", &clear);
const Verb s_restore("pasteboard restore",
    "pasteboard restore   put back the items a share kept aside and could not restore", &restore);

} // namespace

} // namespace vellora::cli
