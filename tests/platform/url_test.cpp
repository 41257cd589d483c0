/*
 * Checks how NSURL parses a string, resolves a reference against a base, and tells file URLs from
 * others. The tests share no state: they run tables of literal cases through URLWithString and
 * URLWithStringRelativeToURL and compare the results as UTF-8 text. A string that does not parse
 * gives a null result, so a URL that should exist is asserted before it is dereferenced. The RFC
 * 3986 tables go through one helper with a fixed base, while the later tests carry a base with
 * each case or set one up themselves.
 */
#include "platform/foundation/NSURL.h"

#include <gtest/gtest.h>

using foundation::NSString;
using foundation::NSURL;

namespace {

NSString s(const char* utf8)
{
    return NSString::fromUTF8(utf8);
}

// The reference does double duty: it is the input to resolve and also the text that relativeString
// must give back. The base is not stored here, because both tables are written for the single one
// in expectResolutions.
struct Resolution {
    const char* reference;
    const char* expected;
};

// RFC 3986 section 5.4, against its base "http://a/b/c/d;p?q".
const Resolution kNormalExamples[] = {
    { "g:h", "g:h" },
    { "g", "http://a/b/c/g" },
    { "./g", "http://a/b/c/g" },
    { "g/", "http://a/b/c/g/" },
    { "/g", "http://a/g" },
    { "//g", "http://g" },
    { "?y", "http://a/b/c/d;p?y" },
    { "g?y", "http://a/b/c/g?y" },
    { "#s", "http://a/b/c/d;p?q#s" },
    { "g#s", "http://a/b/c/g#s" },
    { "g?y#s", "http://a/b/c/g?y#s" },
    { ";x", "http://a/b/c/;x" },
    { "g;x", "http://a/b/c/g;x" },
    { "g;x?y#s", "http://a/b/c/g;x?y#s" },
    { "", "http://a/b/c/d;p?q" },
    { ".", "http://a/b/c/" },
    { "./", "http://a/b/c/" },
    { "..", "http://a/b/" },
    { "../", "http://a/b/" },
    { "../g", "http://a/b/g" },
    { "../..", "http://a/" },
    { "../../", "http://a/" },
    { "../../g", "http://a/g" },
};

// Dot segments that would climb above the root are dropped: "../../../g" merges with the base path
// to "/b/c/../../../g", the third ".." has nothing left to remove, and "/g" remains. Dots count
// only as whole path segments, so "g." and "..g" stay, and so does "/../" once it stands after a
// "?" or "#".
const Resolution kAbnormalExamples[] = {
    { "../../../g", "http://a/g" }, { "../../../../g", "http://a/g" }, { "/./g", "http://a/g" },
    { "/../g", "http://a/g" }, { "g.", "http://a/b/c/g." }, { ".g", "http://a/b/c/.g" },
    { "g..", "http://a/b/c/g.." }, { "..g", "http://a/b/c/..g" }, { "./../g", "http://a/b/g" },
    { "./g/.", "http://a/b/c/g/" }, { "g/./h", "http://a/b/c/g/h" }, { "g/../h", "http://a/b/c/h" },
    { "g;x=1/./y", "http://a/b/c/g;x=1/y" }, { "g;x=1/../y", "http://a/b/c/y" },
    { "g?y/./x", "http://a/b/c/g?y/./x" }, { "g?y/../x", "http://a/b/c/g?y/../x" },
    { "g#s/./x", "http://a/b/c/g#s/./x" }, { "g#s/../x", "http://a/b/c/g#s/../x" },
    { "http:g", "http:g" }, // a strict parser keeps the scheme
};

// Walks the half-open range from begin to end. A failed ASSERT returns from this helper only,
// which is why it returns void, and it ends the remaining examples of that table.
void expectResolutions(const Resolution* begin, const Resolution* end)
{
    auto base = NSURL::URLWithString(s("http://a/b/c/d;p?q"));
    ASSERT_TRUE(base);
    for (const Resolution* example = begin; example != end; ++example) {
        // Names the example in failure messages; the trace lasts for one turn of the loop, so it
        // cannot stick to the next example.
        SCOPED_TRACE(std::string("reference \"") + example->reference + "\"");
        auto url = NSURL::URLWithStringRelativeToURL(s(example->reference), base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString().UTF8String(), example->expected);
        // A resolved URL made absolute must give the same text again.
        EXPECT_EQ(url->absoluteURL()->absoluteString().UTF8String(), example->expected);
        EXPECT_EQ(url->relativeString().UTF8String(), example->reference);
    }
}

} // namespace

TEST(NSURL, ResolvesTheNormalExamplesOfRFC3986)
{
    expectResolutions(std::begin(kNormalExamples), std::end(kNormalExamples));
}

TEST(NSURL, ResolvesTheAbnormalExamplesOfRFC3986)
{
    expectResolutions(std::begin(kAbnormalExamples), std::end(kAbnormalExamples));
}

TEST(NSURL, GivesNoneForWhatDoesNotParse)
{
    // Each text breaks one rule of the syntax, for example a space in the host or the scheme, an
    // IPv6 bracket left open, a "%" without two hex digits, a raw character outside ASCII, or a
    // second "#". Nothing is escaped or repaired on the caller's behalf.
    for (const char* text : { "", "http://a b/", "ht tp://x", "http://[::1/", "http://x/%zz",
             "http://é.example/", "a\"b", "<http://x>", "http://x/\\y", "http://x/{y}", "http://x/#a#b" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(NSURL::URLWithString(s(text)));
        // An empty reference relative to a base is the base (RFC 3986 section 5.4).
        if (*text) {
            // A base does not rescue a malformed reference.
            EXPECT_FALSE(NSURL::URLWithStringRelativeToURL(s(text), NSURL::URLWithString(s("http://a/"))));
        }
    }
}

TEST(NSURL, KeepsAParsedStringAsItWasGiven)
{
    for (const char* text : { "https://en.wikipedia.org/wiki/Men%27s?x=1&y=2#top", "relative/path",
             "#fragment", "mailto:someone@example.com", "//host.example/p", "HTTP://EXAMPLE.COM/A/../B" }) {
        SCOPED_TRACE(text);
        auto url = NSURL::URLWithString(s(text));
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString().UTF8String(), text);
        EXPECT_FALSE(url->baseURL());
    }
}

TEST(NSURL, WithoutABaseOrWithARelativeBaseAReferenceStandsAsItIs)
{
    auto url = NSURL::URLWithStringRelativeToURL(s("g/h"), nullptr);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString().UTF8String(), "g/h");
    // "b/c" has no scheme, so there is nothing absolute to resolve against: "g" stays "g" and does
    // not become "b/g".
    auto relativeBase = NSURL::URLWithString(s("b/c"));
    auto onRelative = NSURL::URLWithStringRelativeToURL(s("g"), relativeBase);
    ASSERT_TRUE(onRelative);
    EXPECT_EQ(onRelative->absoluteString().UTF8String(), "g");
    // The base is still remembered, although it added nothing to the absolute string.
    EXPECT_EQ(onRelative->baseURL(), relativeBase);
    // An empty reference means the base itself only when there is one.
    EXPECT_FALSE(NSURL::URLWithStringRelativeToURL(s(""), nullptr));
}

TEST(NSURL, TellsFileAndFileReferenceURLs)
{
    struct Case {
        const char* text;
        const char* base;
        bool file;
        bool fileReference;
    };
    const Case cases[] = {
        { "file:///tmp/x.html", nullptr, true, false },
        { "FILE:///tmp/x.html", nullptr, true, false },
        { "file:///.file/id=6571367.2773272", nullptr, true, true },
        { "file://localhost/.file/id=1.2", nullptr, true, true },
        { "file:///tmp/.file/id=1", nullptr, true, false },
        { "http://a/.file/id=1", nullptr, false, false },
        { "image.png", "file:///Users/me/page.html", true, false },
        { "/.file/id=9.9", "file:///Users/me/page.html", true, true },
        { "image.png", "https://example.com/page.html", false, false },
        { "image.png", nullptr, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " on " + (c.base ? c.base : "no base"));
        // A null base text stays a null base, which the next call takes as no base at all.
        auto base = c.base ? NSURL::URLWithString(s(c.base)) : nullptr;
        auto url = NSURL::URLWithStringRelativeToURL(s(c.text), base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->isFileURL(), c.file);
        EXPECT_EQ(url->isFileReferenceURL(), c.fileReference);
    }
}

// A host written as an IPv6 literal comes out as the page wrote it, not in its full form.
TEST(NSURL, KeepsAnIPv6HostAsWrittenWhenResolving)
{
    struct Case {
        const char* base;
        const char* reference;
        const char* expected;
    };
    // What the reference leaves out comes from the base untouched: "../c" on "/a/" gives "/c",
    // with the capitals of the host and the port 8080 kept. A reference that starts with "//"
    // takes only the scheme from the base, and one with its own scheme takes nothing.
    const Case cases[] = {
        { "http://[2001:db8::1]/a/b.html", "rel.html", "http://[2001:db8::1]/a/rel.html" },
        { "http://[2001:db8::1]/a/b.html", "/x?y#z", "http://[2001:db8::1]/x?y#z" },
        { "http://[2001:db8::1]/a/b.html", "#top", "http://[2001:db8::1]/a/b.html#top" },
        { "http://[2001:DB8::A]:8080/a/", "../c", "http://[2001:DB8::A]:8080/c" },
        { "http://a/b", "//[::FFFF:1.2.3.4]:80/x", "http://[::FFFF:1.2.3.4]:80/x" },
        { "http://a/b", "https://u@[fe80::1]/p", "https://u@[fe80::1]/p" },
        { "http://[v1.fe]/a", "b", "http://[v1.fe]/b" },
        { "http://192.0.2.7/a/b", "c", "http://192.0.2.7/a/c" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reference) + " on " + c.base);
        auto base = NSURL::URLWithString(s(c.base));
        ASSERT_TRUE(base);
        // Checked before resolving, so that a host changed while parsing the base is told apart
        // from one changed while resolving.
        EXPECT_EQ(base->absoluteString().UTF8String(), c.base);
        auto url = NSURL::URLWithStringRelativeToURL(s(c.reference), base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString().UTF8String(), c.expected);
        EXPECT_EQ(url->absoluteURL()->absoluteString().UTF8String(), c.expected);
    }
}

// Brackets outside the host, a second "@" in the authority, a second "#" and a colon in
// the first segment of a relative reference are refused as written; escaped (the colon's
// segment behind "./"), they parse and resolve as a browser resolves them, and so do the
// page's own escapes.
TEST(NSURL, RefusesBracketsOutsideTheHostAndTakesThemEscaped)
{
    auto base = NSURL::URLWithString(s("http://[2001:db8::1]/a/b.html"));
    ASSERT_TRUE(base);
    // The same reference twice: as written it must be refused, and escaped it must resolve to the
    // expected text.
    struct Case {
        const char* written;
        const char* escaped;
        const char* expected;
    };
    // A colon in the first segment would make what stands before it a scheme, and "User_talk" and
    // "12" are not valid ones. The "./" in front prevents that reading and vanishes on resolving:
    // "/a/./12:30.html" becomes "/a/12:30.html". Escapes are neither decoded nor recased, so "%5b"
    // stays in lower case next to a new "%5B".
    const Case cases[] = {
        { "a[1].html", "a%5B1%5D.html", "http://[2001:db8::1]/a/a%5B1%5D.html" },
        { "?ids[]=1", "?ids%5B%5D=1", "http://[2001:db8::1]/a/b.html?ids%5B%5D=1" },
        { "c.html#x#y", "c.html#x%23y", "http://[2001:db8::1]/a/c.html#x%23y" },
        { "http://[::1]/p[0]", "http://[::1]/p%5B0%5D", "http://[::1]/p%5B0%5D" },
        { "../%5b[x]", "../%5b%5Bx%5D", "http://[2001:db8::1]/%5b%5Bx%5D" },
        { "User_talk:Example", "./User_talk:Example", "http://[2001:db8::1]/a/User_talk:Example" },
        { "12:30.html", "./12:30.html", "http://[2001:db8::1]/a/12:30.html" },
        { "my%20page:2.html", "./my%20page:2.html", "http://[2001:db8::1]/a/my%20page:2.html" },
        { "http://a@b@c.example/", "http://a%40b@c.example/", "http://a%40b@c.example/" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_FALSE(NSURL::URLWithString(s(c.written)));
        EXPECT_FALSE(NSURL::URLWithStringRelativeToURL(s(c.written), base));
        auto url = NSURL::URLWithStringRelativeToURL(s(c.escaped), base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString().UTF8String(), c.expected);
    }
}
