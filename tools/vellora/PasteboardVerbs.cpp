// `vellora pasteboard [--json]`, `pasteboard set SELECTION...`, `pasteboard clear`: the
// general pasteboard's items, as every app process of the device sees them. Byte blobs
// are shown by length and SHA-256, never inline.

#include "platform/uikit/UIPasteboard.h"
#include "tools/common/PlistJSON.h"
#include "tools/common/Selection.h"
#include "tools/common/TerminalText.h"
#include "tools/vellora/SelectionWords.h"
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

int show(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("unknown pasteboard verb '" + invocation.args[0]
            + "'; use: pasteboard [--json], pasteboard set SELECTION..., pasteboard clear");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    auto read = uikit::UIPasteboard::generalPasteboard()->readItems();
    if (!read)
        return deviceFailure(read.error().message);
    const auto& items = read.value();
    if (invocation.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& item : items)
            list.push_back(foundation::jsonFromPlist(PlistValue(item)));
        std::cout << nlohmann::json { { "items", list } }.dump(2) << '\n';
        return kOk;
    }
    if (items.empty()) {
        std::cout << "the pasteboard is empty\n";
        return kOk;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::cout << "item " << i + 1 << '\n';
        for (const auto& [type, value] : items[i])
            std::cout << "  " << TerminalText::escapedLine(type.UTF8String()) << ": " << describe(value)
                      << '\n';
    }
    return kOk;
}

// What --json of `pasteboard set` and `pasteboard clear` prints: the pasteboard after.
int showAsJson()
{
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
    // is named here.
    if (auto read = uikit::UIPasteboard::generalPasteboard()->readItems(); !read)
        return deviceFailure("pasteboard set: " + read.error().message);
    objc::msgSend<void(objc::id)>(*responder, objc::sel_registerName("copy:"), objc::id());
    return invocation.json ? showAsJson() : kOk;
}

int clear(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("pasteboard clear takes no words");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    if (auto written = uikit::UIPasteboard::generalPasteboard()->writeItems({}); !written)
        return deviceFailure(written.error().message);
    return invocation.json ? showAsJson() : kOk;
}

const Verb s_show("pasteboard", "pasteboard [--json]   the general pasteboard's items", &show);
const Verb s_set(
    "pasteboard set", "pasteboard set SELECTION...   copy a selection onto the pasteboard", &set);
const Verb s_clear("pasteboard clear", "pasteboard clear   empty the pasteboard", &clear);

} // namespace

} // namespace vellora::cli
