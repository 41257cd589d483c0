// `vellora log [--json]`: every message the device's messaging centers delivered, oldest
// first: center, name and user info. Byte blobs are shown by length and SHA-256.

#include "tools/common/MessageLog.h"
#include "tools/common/TerminalText.h"
#include "tools/vellora/Verb.h"

#include <iostream>

namespace vellora::cli {

namespace {

// Gives compact JSON on a single line (indent -1). The replace handler puts U+FFFD in place of
// bytes that are not valid UTF-8; with the default handler such a message would make the dump
// throw.
std::string dump(const nlohmann::json& json)
{
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int showLog(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("log takes no words; use: log [--json]");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    auto entries = appsupport::MessageLog::entries();
    if (invocation.json) {
        nlohmann::json list = nlohmann::json::array();
        for (auto& entry : entries)
            list.push_back(std::move(entry));
        std::cout << nlohmann::json { { "messages", list } }.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                  << '\n';
        return kOk;
    }
    if (entries.empty()) {
        std::cout << "no messages delivered\n";
        return kOk;
    }
    // Any app may post any name and user info: the line shows their control characters
    // (JSON escapes C0, the rest here) and cuts a long request, which --json gives whole.
    auto field = [](const nlohmann::json& value) {
        return value.is_string() ? TerminalText::escapedLine(value.get<std::string>())
                                 : TerminalText::escapedLine(dump(value));
    };
    for (const auto& entry : entries) {
        std::cout << field(entry["center"]) << "  " << field(entry["name"]) << "  "
                  << TerminalText::escapedAndShortened(
                         dump(entry["userInfo"]), TerminalText::kShownCharacters, TerminalText::kShownLines)
                  << '\n';
    }
    return kOk;
}

const Verb s_log("log", "log [--json]   every message the messaging centers delivered", &showLog);

} // namespace

} // namespace vellora::cli
