// `vellora --json` prints one JSON document, indented by two spaces, for every verb that
// acts on the device, in the order a person would use them.

#include "tests/support/RoadDevice.h"

#include <gtest/gtest.h>

namespace {

using vellora::test::RoadDevice;

// Runs the whole list of verbs against one device, each with --json put in front, and holds each
// output against its own reparse. The verbs share that device, so their order carries state: the
// locale is set before it is read, a share comes before the tap on post, and device stop is last.
TEST(CliJson, EveryVerbPrintsOneIndentedDocument)
{
    RoadDevice device;
    const std::vector<std::vector<std::string>> verbs = {
        { "device", "start" },
        { "device", "status" },
        { "device", "set", "locale", "en_GB" },
        { "device", "get", "locale" },
        { "device", "get" },
        { "menu", "--text", "hi" },
        { "pasteboard", "set", "--text", "hi" },
        { "pasteboard" },
        { "pasteboard", "clear" },
        { "settings" },
        { "settings", "set", "VelloraImages", "2" },
        { "settings", "unset", "VelloraImages" },
        { "share", "Twitter", "--text", "hi" },
        { "screen" },
        { "tap", "post" },
        { "home" },
        { "lock" },
        { "unlock" },
        { "rotate", "2" },
        { "notes" },
        { "reminders" },
        { "log" },
        { "device", "stop" },
    };
    for (const auto& words : verbs) {
        std::vector<std::string> line = { "--json" };
        line.insert(line.end(), words.begin(), words.end());
        auto run = device.vellora(line);
        SCOPED_TRACE(nlohmann::json(words).dump() + "\n" + run.out + run.err);
        EXPECT_EQ(run.status, 0);
        // With exceptions off, text that is no single JSON document gives a discarded value, so
        // the loop carries on to the next verb.
        auto parsed = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded());
        // Dumping the parsed value again compares bytes, which pins the indentation, the sorted
        // keys and the one closing newline.
        EXPECT_EQ(run.out, parsed.dump(2) + "\n");
    }
}

} // namespace
