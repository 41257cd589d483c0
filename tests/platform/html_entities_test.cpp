/*
 * Runs a table of strings through the decoder and compares the UTF-8 result byte for byte with the
 * expected text. Named, decimal and hexadecimal references turn into characters, while anything
 * malformed, unknown or outside Unicode's characters must come back unchanged.
 */
#include "platform/foundation/HTMLEntities.h"

#include <gtest/gtest.h>

using foundation::HTMLEntities;
using foundation::NSString;

TEST(HTMLEntities, DecodesWellFormedReferencesAndLeavesTheRestAsWritten)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    // Decoding is a single pass: "&amp;amp;" gives "&amp;", not "&". Names are case-sensitive, so
    // "&AMP;" stays, but the hexadecimal marker may be x or X. A leading zero does not mean octal:
    // "&#0100;" is decimal 100, "d".
    const Case cases[] = {
        { "", "" },
        { "no references", "no references" },
        { "/w/index.php?title=Main_Page&amp;oldid=1", "/w/index.php?title=Main_Page&oldid=1" },
        { "&lt;&gt;&quot;&apos;", "<>\"'" },
        { "caf&eacute; &copy; &nbsp;x", "caf\u00e9 \u00a9 \u00a0x" },
        { "&#65;&#x42;&#X43;&#0100;", "ABCd" },
        { "&#x1F600;", "\U0001F600" },
        { "&#128512;", "\U0001F600" },
        // Malformed or unknown: kept exactly.
        { "a & b", "a & b" },
        { "&amp", "&amp" },
        { "&amp x;", "&amp x;" },
        { "&AMP;", "&AMP;" },
        { "&nosuchentity;", "&nosuchentity;" },
        { "&#;", "&#;" },
        { "&#x;", "&#x;" },
        { "&#xZZ;", "&#xZZ;" },
        { "&#12a;", "&#12a;" },
        { "&#0;", "&#0;" },
        { "&#xD800;", "&#xD800;" },
        { "&#x110000;", "&#x110000;" },
        { "&#99999999999999999999;", "&#99999999999999999999;" },
        { "&&amp;;", "&&;" },
        { "&amp;amp;", "&amp;" },
        { "trailing &", "trailing &" },
        { "&#", "&#" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(HTMLEntities::stringByDecodingCharacterReferences(NSString::fromUTF8(c.input)).UTF8String(),
            c.expected);
    }
}
