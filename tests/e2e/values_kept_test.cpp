// Two files of others are rewritten on the device: the host's settings file, by the pane,
// and the general pasteboard, put back after every capture. Whatever values they hold come
// back bit for bit, in the form the file had, whether it was XML or binary.

#include "platform/foundation/internal/PlistIO.h"
#include "tests/support/ExactValues.h"
#include "tests/support/RoadDevice.h"

#include <gtest/gtest.h>

namespace {

using foundation::PlistFormat;
using foundation::PlistValue;
using vellora::test::describe;
using vellora::test::everyCase;
using vellora::test::RoadDevice;
using vellora::test::sameBits;

// Writes a property list full of test values into a fresh device, runs one tool command that
// rewrites the file, reads it back and compares the values bit by bit. Both tests do this once for
// XML and once for binary. everyCase supplies what is written and, with its flag set for XML, what
// is expected back; expectSameEntries compares the two key by key.
constexpr std::string_view kSettingsFile = "/var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist";
constexpr std::string_view kPasteboardFile
    = "/private/var/mobile/Library/Caches/com.apple.UIKit.pboard/general.plist";

// The settings pane reads at most 32 levels; the pasteboard reader 64, its item list and
// items taking two of them.
constexpr std::size_t kSettingsDepth = 32;
constexpr std::size_t kItemDepth = 63;

const char* nameOf(PlistFormat format)
{
    return format == PlistFormat::XML ? "XML" : "binary";
}

// Walks the expected keys alone, so an entry the pane itself adds does not count as a difference.
// expected must be a dictionary; actual is checked. A fatal assertion leaves this helper, not the
// test that called it.
void expectSameEntries(const PlistValue& expected, const PlistValue& actual)
{
    ASSERT_TRUE(actual.dictionary());
    for (const auto& [key, value] : *expected.dictionary()) {
        SCOPED_TRACE(key.UTF8String());
        const PlistValue* got = actual.objectForKey(key);
        ASSERT_NE(got, nullptr);
        // Bits, not equality: 0.0 and -0.0 compare equal though they differ, and a NaN does not
        // equal itself.
        EXPECT_TRUE(sameBits(*got, value)) << "expected " << describe(value) << "\n  actual " << describe(*got);
    }
}

TEST(ValuesKept, ThePaneKeepsEveryEntryItDoesNotSet)
{
    for (PlistFormat format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(nameOf(format));
        RoadDevice device;
        // The leading slash is cut because an absolute right side would replace the root in
        // std::filesystem::path, and the file would land outside the device.
        const auto path = device.root() / std::string(kSettingsFile).substr(1);
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(foundation::writePlistFileAtomically(path, everyCase(false, kSettingsDepth), format).ok());

        auto set = device.vellora({ "settings", "set", "VelloraImages", "5" });
        ASSERT_EQ(set.status, 0) << set.err;

        // Starts as the other format, so the comparison below holds only if the reader really
        // filled it in.
        PlistFormat readFormat = format == PlistFormat::XML ? PlistFormat::Binary : PlistFormat::XML;
        auto after = foundation::readPlistFile(path, {}, &readFormat);
        ASSERT_TRUE(after.ok()) << after.error().message;
        EXPECT_EQ(readFormat, format);
        const PlistValue* images = after->objectForKey(u"VelloraImages");
        ASSERT_NE(images, nullptr);
        EXPECT_EQ(images->intValue(), 5);
        expectSameEntries(everyCase(format == PlistFormat::XML, kSettingsDepth), after.value());
    }
}

TEST(ValuesKept, ACaptureGivesThePasteboardBackAsItWas)
{
    for (PlistFormat format : { PlistFormat::XML, PlistFormat::Binary }) {
        SCOPED_TRACE(nameOf(format));
        RoadDevice device;
        const auto path = device.root() / std::string(kPasteboardFile).substr(1);
        std::filesystem::create_directories(path.parent_path());
        PlistValue::Array items { everyCase(false, kItemDepth),
            PlistValue::Dictionary { { u"public.utf8-plain-text", u"the user's own text" } } };
        ASSERT_TRUE(foundation::writePlistFileAtomically(path, PlistValue(items), format).ok());

        auto share = device.vellora({ "share", "Notes", "--text", "a selection" });
        ASSERT_EQ(share.status, 0) << share.err;

        // Read at once, without polling: the pasteboard must be back by the time the command
        // returns.
        auto after = foundation::readPlistFile(path);
        ASSERT_TRUE(after.ok()) << after.error().message;
        ASSERT_TRUE(after->array());
        // Two items exactly, so nothing the capture put there may stay behind.
        ASSERT_EQ(after->array()->size(), 2u);
        expectSameEntries(everyCase(format == PlistFormat::XML, kItemDepth), (*after->array())[0]);
        EXPECT_TRUE(sameBits((*after->array())[1], items[1])) << describe((*after->array())[1]);
    }
}

} // namespace
