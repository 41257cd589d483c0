/*
 * Checks that WebArchive reads property-list archives, writes them back unchanged and refuses
 * malformed ones. Helpers build an archive as a PlistValue dictionary, plistToBytes turns it into
 * bytes, and initWithData reads those into a main resource and a list of subresources, or gives a
 * null result. The round-trip test goes the other way, from WebResource values through data() and
 * back. The refusal cases start mostly from a well-formed resource and spoil one thing, so the key
 * names in the helpers and in those cases must stay in step.
 */
#include "platform/foundation/internal/PlistIO.h"
#include "platform/webkit/WebArchive.h"

#include <gtest/gtest.h>

using foundation::Bytes;
using foundation::PlistFormat;
using foundation::plistToBytes;
using foundation::PlistValue;
using webkit::WebArchive;
using webkit::WebResource;

namespace {

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Builds the dictionary of one resource in its well-typed form: strings for the address, MIME type
// and encoding name, and bytes for the data. The refusal test removes or replaces these entries by
// key.
PlistValue resource(const char* url, const char* mimeType, const char* encoding, const std::string& data)
{
    PlistValue value;
    value.setObjectForKey(u"WebResourceURL", foundation::NSString::fromUTF8(url));
    value.setObjectForKey(u"WebResourceMIMEType", foundation::NSString::fromUTF8(mimeType));
    // A null encoding leaves the key out altogether instead of storing an empty string, and the
    // reader then reports no encoding name.
    if (encoding)
        value.setObjectForKey(u"WebResourceTextEncodingName", foundation::NSString::fromUTF8(encoding));
    value.setObjectForKey(u"WebResourceData", bytesOf(data));
    return value;
}

// An archive as Safari writes one: main resource, a subresource, a frame name and a
// response blob that the reader passes over.
PlistValue safariLikeArchive()
{
    PlistValue main = resource("https://example.com/post.html", "text/html", "UTF-8", "<p>Hello</p>");
    // A string for the frame name and data for the response are the types the reader accepts; the
    // refusal test swaps each for a wrong type and expects the whole archive to be turned down.
    main.setObjectForKey(u"WebResourceFrameName", foundation::NSString(u""));
    main.setObjectForKey(u"WebResourceResponse", bytesOf("bplist00-response"));
    PlistValue archive;
    archive.setObjectForKey(u"WebMainResource", main);
    archive.setObjectForKey(u"WebSubresources",
        PlistValue::Array { resource("https://example.com/a.png", "image/png", nullptr, "\x89PNG") });
    return archive;
}

} // namespace

TEST(WebArchive, ReadsTheMainResourceAndSubresourcesOfBinaryAndXMLArchives)
{
    // Both formats are made from the same value, so one set of expectations holds for the two. The
    // reader is not told the format and has to find it from the bytes.
    for (PlistFormat format : { PlistFormat::Binary, PlistFormat::XML }) {
        SCOPED_TRACE(format == PlistFormat::Binary ? "binary" : "XML");
        auto archive = WebArchive::initWithData(plistToBytes(safariLikeArchive(), format));
        ASSERT_TRUE(archive);
        const WebResource& main = archive->mainResource();
        EXPECT_EQ(main.URLString.UTF8String(), "https://example.com/post.html");
        ASSERT_TRUE(main.URL());
        EXPECT_EQ(main.URL()->absoluteString().UTF8String(), "https://example.com/post.html");
        EXPECT_EQ(main.MIMEType.UTF8String(), "text/html");
        ASSERT_TRUE(main.textEncodingName);
        EXPECT_EQ(main.textEncodingName->UTF8String(), "UTF-8");
        EXPECT_EQ(main.data, bytesOf("<p>Hello</p>"));
        ASSERT_EQ(archive->subresources().size(), 1u);
        EXPECT_EQ(archive->subresources()[0].MIMEType.UTF8String(), "image/png");
        // The image was built with a null encoding, which must read back as an absent name and not
        // as an empty one.
        EXPECT_FALSE(archive->subresources()[0].textEncodingName);
    }
}

TEST(WebArchive, TheMainResourceOutlivesTheArchive)
{
    auto archive = WebArchive::initWithData(plistToBytes(safariLikeArchive(), PlistFormat::Binary));
    ASSERT_TRUE(archive);
    // Taken by value and before the reset, because the archive pointer can no longer be
    // dereferenced after it. The copy has to own its strings and data for the checks below to
    // hold.
    WebResource main = archive->mainResource();
    archive.reset();
    EXPECT_EQ(main.data, bytesOf("<p>Hello</p>"));
    EXPECT_EQ(main.MIMEType.UTF8String(), "text/html");
}

TEST(WebArchive, AMainResourceWithoutEncodingNameOrWithAnAddressThatDoesNotParseIsStillRead)
{
    PlistValue archive;
    // The address is a string, which is all the reader asks of it; that it does not parse shows
    // only when URL() gives null. The list of subresources is left out as well, and reads as
    // empty.
    archive.setObjectForKey(u"WebMainResource", resource("not a url", "text/plain", nullptr, "x"));
    auto read = WebArchive::initWithData(plistToBytes(archive, PlistFormat::Binary));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->mainResource().textEncodingName);
    EXPECT_FALSE(read->mainResource().URL());
    EXPECT_TRUE(read->subresources().empty());
}

TEST(WebArchive, WhatItWritesReadsBackTheSame)
{
    // The lone byte 0xE9 is "é" in ISO-8859-1 but not valid UTF-8, so the comparison below fails
    // if the data is ever passed through a text conversion on its way.
    WebResource main { u"https://example.com/", u"text/html", foundation::NSString(u"ISO-8859-1"),
        bytesOf("caf\xe9") };
    WebResource image { u"https://example.com/i.gif", u"image/gif", std::nullopt, bytesOf("GIF89a") };
    auto written = WebArchive::initWithMainResource(main, { image })->data();
    // Guards the next line, which reads eight bytes from the start. They are the signature of a
    // binary property list, the format that data() writes.
    ASSERT_GE(written.size(), 8u);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 8), "bplist00");
    auto read = WebArchive::initWithData(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mainResource(), main);
    ASSERT_EQ(read->subresources().size(), 1u);
    EXPECT_EQ(read->subresources()[0], image);
}

TEST(WebArchive, RefusesAnythingButAWellTypedArchive)
{
    auto withMain = [](PlistValue main) {
        PlistValue archive;
        archive.setObjectForKey(u"WebMainResource", std::move(main));
        return archive;
    };
    // Sets one key of a good main resource to the given value. This replaces an entry that
    // resource() wrote, or adds one it does not write, such as the frame name.
    auto mainWith = [](const char16_t* key, PlistValue value) {
        PlistValue main = resource("https://e.com/", "text/html", "UTF-8", "<p>");
        main.setObjectForKey(key, std::move(value));
        return main;
    };
    auto mainWithout = [](const char16_t* key) {
        PlistValue main = resource("https://e.com/", "text/html", "UTF-8", "<p>");
        main.removeObjectForKey(key);
        return main;
    };
    // Valid on its own, so the cases that spoil the subresources can be refused only for those.
    PlistValue goodMain = resource("https://e.com/", "text/html", "UTF-8", "<p>");
    auto withSubresources = [&](PlistValue list) {
        PlistValue archive = withMain(goodMain);
        archive.setObjectForKey(u"WebSubresources", std::move(list));
        return archive;
    };
    // Holds finished bytes, so the plists are all built before the loop starts, and the name tells
    // the failing case apart.
    struct Case {
        const char* name;
        Bytes bytes;
    };
    auto binary = [](const PlistValue& value) { return plistToBytes(value, PlistFormat::Binary); };
    // Optional does not mean unchecked: an archive without an encoding name or without
    // subresources is read, but one where either has the wrong type is refused.
    const Case cases[] = {
        { "empty bytes", {} },
        { "not a plist", bytesOf("<html><body>hello</body></html>") },
        { "truncated",
            [&] {
                // A binary property list keeps the trailer that locates its objects in its last 32
                // bytes, so cutting the second half takes it away.
                Bytes b = binary(safariLikeArchive());
                b.resize(b.size() / 2);
                return b;
            }() },
        { "array root", binary(PlistValue(PlistValue::Array { goodMain })) },
        { "no main resource", binary(PlistValue()) },
        { "main resource a string", binary(withMain(PlistValue(u"main"))) },
        { "URL missing", binary(withMain(mainWithout(u"WebResourceURL"))) },
        { "URL an integer", binary(withMain(mainWith(u"WebResourceURL", PlistValue(7)))) },
        { "MIME type missing", binary(withMain(mainWithout(u"WebResourceMIMEType"))) },
        { "MIME type data",
            binary(withMain(mainWith(u"WebResourceMIMEType", PlistValue(bytesOf("text/html"))))) },
        { "data missing", binary(withMain(mainWithout(u"WebResourceData"))) },
        { "data a string", binary(withMain(mainWith(u"WebResourceData", PlistValue(u"<p>")))) },
        { "encoding name an integer",
            binary(withMain(mainWith(u"WebResourceTextEncodingName", PlistValue(4)))) },
        { "frame name data", binary(withMain(mainWith(u"WebResourceFrameName", PlistValue(bytesOf("f"))))) },
        { "response a string", binary(withMain(mainWith(u"WebResourceResponse", PlistValue(u"r")))) },
        { "subresources a dictionary", binary(withSubresources(PlistValue())) },
        { "subresource a string", binary(withSubresources(PlistValue::Array { PlistValue(u"x") })) },
        { "subresource without data",
            binary(withSubresources(PlistValue::Array { goodMain,
                [] {
                    // A missing encoding is allowed, so only the removed data makes this resource
                    // bad. It stands after a good one in the list: a single bad subresource
                    // refuses the whole archive and is not skipped.
                    PlistValue r = resource("https://e.com/a", "image/png", nullptr, "");
                    r.removeObjectForKey(u"WebResourceData");
                    return r;
                }() })) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WebArchive::initWithData(c.bytes));
    }
}
