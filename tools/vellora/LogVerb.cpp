// `vellora log [--json]`: every message the device's messaging centers delivered, oldest
// first: center, name and user info. Byte blobs are shown by length and SHA-256.

#include "tools/common/MessageLog.h"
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
        // Moving leaves the elements of entries emptied, which is fine here because this branch
        // returns without reading them again.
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
    // The entries are const, so operator[] cannot add a missing key: each entry must already hold
    // center, name and userInfo.
    for (const auto& entry : entries) {
        // A string prints bare, without JSON quotes; a center or name of another type falls back
        // to its compact JSON.
        std::cout << (entry["center"].is_string() ? entry["center"].get<std::string>()
                                                  : dump(entry["center"]))
                  << "  "
                  << (entry["name"].is_string() ? entry["name"].get<std::string>() : dump(entry["name"]))
                  << "  " << dump(entry["userInfo"]) << '\n';
    }
    return kOk;
}

const Verb s_log("log", "log [--json]   every message the messaging centers delivered", &showLog);

} // namespace

} // namespace vellora::cli
