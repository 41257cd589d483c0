/*
 * Turns lists of command-line words into a responder with Selection::responderFromArguments, sends
 * that responder copy: through the runtime and checks what then lies on the general pasteboard.
 * The fixture writes pages, an image and a saved archive into a temporary folder, points the
 * device root below it and leaves an old item on the pasteboard, so a copy that does nothing
 * shows. The copied helper carries the path from words to pasteboard items; the tests of refused
 * copies and of bad words call the parser directly, because they need its result or its error.
 */
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/Charset.h"
#include "platform/webkit/WebArchive.h"
#include "tools/common/Selection.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using device::Selection;
using foundation::Bytes;
using foundation::NSString;
using uikit::PasteboardItem;
using uikit::UIPasteboard;

namespace {

// The plain text expected from this page is "Title\nHello world\ncafé next". The title, style and
// script hold words that must stay out of it, the three spaces after Hello must shrink to one, the
// newline before the closing tag must vanish and the entity must be decoded.
const char* kPage = "<html><head><title>Tab title</title><style>p { color: red }</style></head>"
                    "<body><h1>Title</h1><p>Hello   <b>world</b>\n</p><script>var hidden = 1;</script>"
                    "<p>caf&eacute; <a href=\"/next\">next</a></p></body></html>";

// Each char becomes one byte with no charset conversion, so "\xe9" stays a single byte and the
// result is as long as the string.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The test framework builds a new fixture object for each test and runs SetUp first, so every test
// starts with its own folder and with the old item on the pasteboard.
class SelectionWords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // folder's name can be read from pattern only after the call.
        std::string pattern = "/tmp/vellora-selection-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        m_folder = pattern;
        // The device root lies inside m_folder, so removing that one folder in TearDown takes away
        // both the input files and whatever was stored below the root.
        device::DeviceRoot::setCurrent(m_folder / "root");
        write("page.html", kPage);
        // In ISO-8859-1 the bytes 0xe9 and 0xe8 are é and è, but here they are malformed as UTF-8.
        // The page therefore reads correctly only when the given charset is used.
        write("latin1.html", "<p>caf\xe9 cr\xe8me</p>");
        write("notes.txt", "just text");
        // Four by three pixels at four bytes each need 48 bytes. Width and height differ, so an
        // image that came back with the two swapped would fail the size check.
        auto png = uikit::UIImagePNGRepresentation(
            uikit::UIImage::imageWithRGBA({ 4, 3 }, std::vector<std::uint8_t>(4 * 3 * 4, 90)));
        write("photo.png", std::string(png->begin(), png->end()));
        webkit::WebResource saved { u"https://example.com/saved.html", u"text/html", NSString(u"UTF-8"),
            bytesOf("<p>Saved <i>page</i></p>") };
        // The encoded bytes are kept as well as written to disk, so a test can compare the copied
        // archive with the exact input.
        m_savedArchive = webkit::WebArchive::initWithMainResource(saved)->data();
        write("saved.webarchive", std::string(m_savedArchive.begin(), m_savedArchive.end()));
        // A pasteboard that a copy must replace.
        UIPasteboard::generalPasteboard()->setItems(
            { { { uikit::kUTTypeUTF8PlainText, foundation::PlistValue(u"old") } } });
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    void write(const std::string& name, const std::string& bytes)
    {
        // The temporary stream closes at the end of this statement, so the file is complete when
        // write returns. Writing the same name again replaces the old content, which the UTF-8
        // test uses to try one page after another.
        std::ofstream(m_folder / name, std::ios::binary) << bytes;
    }
    std::string path(const std::string& name) const { return (m_folder / name).string(); }

    // The items the responder of `words` copies.
    std::vector<PasteboardItem> copied(const std::vector<std::string>& words)
    {
        auto responder = Selection::responderFromArguments(words);
        // A function that returns a value cannot use the ASSERT macros, so a parse error is
        // recorded here and an empty list returned. The callers' size checks then stop them before
        // they index into it.
        EXPECT_TRUE(responder) << (responder ? "" : responder.error().message);
        if (!responder)
            return {};
        objc::SEL copy = objc::sel_registerName("copy:");
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's argument.
        EXPECT_TRUE((objc::msgSend<bool(objc::SEL, objc::id)>(
            *responder, objc::sel_registerName("canPerformAction:withSender:"), copy, objc::id())));
        // The message returns nothing, so its effect is read from the pasteboard. Had it done
        // nothing, the item "old" from SetUp would come back.
        objc::msgSend<void(objc::id)>(*responder, copy, objc::id());
        return UIPasteboard::generalPasteboard()->items();
    }

    std::filesystem::path m_folder;
    Bytes m_savedArchive;
};

// The pointer leads into the item, so it is valid only while the item lives; the tests keep their
// items in a local variable for that reason. A type the item lacks gives null.
const NSString* stringIn(const PasteboardItem& item, const NSString& type)
{
    auto it = item.find(type);
    return it == item.end() ? nullptr : it->second.string();
}

// Same lookup and lifetime as stringIn, for values held as bytes.
const foundation::SharedBytes* dataIn(const PasteboardItem& item, const NSString& type)
{
    auto it = item.find(type);
    return it == item.end() ? nullptr : it->second.data();
}

} // namespace

TEST_F(SelectionWords, ATextViewCopiesItsSelectedText)
{
    auto items = copied({ "--text", "Hello, world" });
    ASSERT_EQ(items.size(), 1u);
    // Comparing the whole item, not just its text, also shows that no second type was written
    // beside the plain text.
    EXPECT_EQ(items[0],
        (PasteboardItem { { uikit::kUTTypeUTF8PlainText, foundation::PlistValue(u"Hello, world") } }));
}

TEST_F(SelectionWords, AWebViewCopiesThePlainTextAndAWebArchiveOfThePage)
{
    auto items = copied({ "--web", path("page.html"), "--page-url", "https://example.com/post/1" });
    ASSERT_EQ(items.size(), 1u);
    const NSString* text = stringIn(items[0], uikit::kUTTypeUTF8PlainText);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->UTF8String(), "Title\nHello world\ncaf\u00e9 next");
    const auto* archiveData = dataIn(items[0], uikit::kWebArchivePboardType);
    ASSERT_TRUE(archiveData);
    auto archive = webkit::WebArchive::initWithData(*archiveData);
    ASSERT_TRUE(archive);
    const auto& page = archive->mainResource();
    // The archive carries the address given with --page-url, not the path of the file the page was
    // read from.
    EXPECT_EQ(page.URLString.UTF8String(), "https://example.com/post/1");
    EXPECT_EQ(page.MIMEType.UTF8String(), "text/html");
    ASSERT_TRUE(page.textEncodingName);
    // No --charset was given, so UTF-8 is the name recorded in the archive.
    EXPECT_EQ(page.textEncodingName->UTF8String(), "UTF-8");
    // The archive keeps the page byte for byte, including the style and script that the plain text
    // leaves out.
    EXPECT_EQ(page.data, bytesOf(kPage));
}

TEST_F(SelectionWords, AWebViewReadsItsPageInTheGivenCharset)
{
    auto items = copied(
        { "--web", path("latin1.html"), "--page-url", "https://example.com/", "--charset", "ISO-8859-1" });
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(stringIn(items[0], uikit::kUTTypeUTF8PlainText));
    // The text has been decoded, so é is now the two UTF-8 bytes c3 a9, while the archive checked
    // below still holds the single byte e9.
    EXPECT_EQ(stringIn(items[0], uikit::kUTTypeUTF8PlainText)->UTF8String(), "caf\u00e9 cr\u00e8me");
    auto archive = webkit::WebArchive::initWithData(*dataIn(items[0], uikit::kWebArchivePboardType));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->mainResource().textEncodingName->UTF8String(), "ISO-8859-1");
    EXPECT_EQ(archive->mainResource().data, bytesOf("<p>caf\xe9 cr\xe8me</p>"));
}

TEST_F(SelectionWords, ASavedArchiveIsCopiedAsItIsWithItsText)
{
    auto items = copied({ "--webarchive", path("saved.webarchive") });
    ASSERT_EQ(items.size(), 1u);
    // The bytes must equal the file's exactly; an archive that was read and then written anew
    // could differ and still mean the same.
    EXPECT_EQ(*dataIn(items[0], uikit::kWebArchivePboardType), m_savedArchive);
    EXPECT_EQ(stringIn(items[0], uikit::kUTTypeUTF8PlainText)->UTF8String(), "Saved page");
}

TEST_F(SelectionWords, AnImageViewCopiesPNGAndALinkItsAddressAndString)
{
    auto image = copied({ "--image", path("photo.png") });
    ASSERT_EQ(image.size(), 1u);
    // The copied PNG is decoded and judged by its size, so the test does not depend on its bytes
    // matching those of the file.
    auto decoded = uikit::UIImage::imageWithData(*dataIn(image[0], uikit::kUTTypePNG));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), (uikit::UIImage::Size { 4, 3 }));

    auto link = copied({ "--url", "https://example.com/a?b=1" });
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(stringIn(link[0], uikit::kUTTypeURL)->UTF8String(), "https://example.com/a?b=1");
    EXPECT_EQ(stringIn(link[0], uikit::kUTTypeUTF8PlainText)->UTF8String(), "https://example.com/a?b=1");
    // The link must also be found through the pasteboard's own URL accessor, not just under its
    // type in the item.
    ASSERT_TRUE(UIPasteboard::generalPasteboard()->URL());
}

TEST_F(SelectionWords, SeveralWordsMakeSeveralItemsInOrder)
{
    // Five options give four items, because --page-url completes the --web before it and makes no
    // item itself.
    auto items = copied({ "--text", "one", "--image", path("photo.png"), "--url", "https://example.com/",
        "--web", path("page.html"), "--page-url", "https://example.com/p" });
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(stringIn(items[0], uikit::kUTTypeUTF8PlainText)->UTF8String(), "one");
    EXPECT_TRUE(dataIn(items[1], uikit::kUTTypePNG));
    EXPECT_TRUE(stringIn(items[2], uikit::kUTTypeURL));
    EXPECT_TRUE(dataIn(items[3], uikit::kWebArchivePboardType));
}

TEST_F(SelectionWords, AViewThatCannotCopySaysSoAndLeavesThePasteboard)
{
    // The flag is tried after the selection, before it and with an image, and in the second list
    // it has to cover two texts at once.
    for (const auto& words : std::vector<std::vector<std::string>> { { "--text", "x", "--no-copy" },
             { "--no-copy", "--text", "x", "--text", "y" }, { "--image", path("photo.png"), "--no-copy" } }) {
        SCOPED_TRACE(words[0] + " " + words[1]);
        // The state is taken anew in each round, so the comparison below concerns just the copy of
        // that round.
        auto before = UIPasteboard::generalPasteboard()->items();
        auto responder = Selection::responderFromArguments(words);
        ASSERT_TRUE(responder);
        objc::SEL copy = objc::sel_registerName("copy:");
        EXPECT_FALSE((objc::msgSend<bool(objc::SEL, objc::id)>(
            *responder, objc::sel_registerName("canPerformAction:withSender:"), copy, objc::id())));
        // The message is sent although the responder has just said no, since a caller may skip
        // that question. The refusal must hold in the copy itself.
        objc::msgSend<void(objc::id)>(*responder, copy, objc::id());
        EXPECT_EQ(UIPasteboard::generalPasteboard()->items(), before);
    }
}

TEST_F(SelectionWords, BadWordsGiveAClearError)
{
    struct Case {
        std::vector<std::string> words;
        // Only a part of the message is compared, so the wording around it may change without
        // breaking the test.
        const char* messagePart;
    };
    // Several rows depend on order: --page-url has to follow its --web, and another option
    // arriving first, as in "--web page --text x", leaves the web page without an address. In the
    // last row "just text" is nine bytes long, and an odd length cannot be UTF-16.
    const Case cases[] = {
        { {}, "a selection is needed" },
        { { "--no-copy" }, "a selection is needed" },
        { { "--bogus", "x" }, "unknown selection option '--bogus'" },
        { { "plain" }, "unknown selection option 'plain'" },
        { { "--text" }, "--text needs a value" },
        { { "--web", path("page.html") }, "needs --page-url URL" },
        { { "--web", path("page.html"), "--text", "x" }, "needs --page-url URL" },
        { { "--page-url", "https://e.com/", "--web", path("page.html") }, "--page-url belongs after --web" },
        { { "--web", path("missing.html"), "--page-url", "https://e.com/" }, "cannot read" },
        { { "--webarchive", path("missing.webarchive") }, "cannot read" },
        { { "--image", path("missing.png") }, "cannot read" },
        { { "--image", path("notes.txt") }, "not a PNG, JPEG or GIF image" },
        { { "--url", "not an address" }, "not an absolute address" },
        { { "--url", "relative/page.html" }, "not an absolute address" },
        { { "--webarchive", path("notes.txt") }, "not a web archive" },
        { { "--web", path("page.html"), "--page-url", "https://e.com/", "--charset", "klingon" },
            "not a character set the device knows" },
        { { "--web", path("notes.txt"), "--page-url", "https://e.com/", "--charset", "UTF-16BE" },
            "not UTF-16BE text" },
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& word : c.words)
            joined += word + " ";
        SCOPED_TRACE(joined);
        auto responder = Selection::responderFromArguments(c.words);
        ASSERT_FALSE(responder);
        EXPECT_NE(responder.error().message.find(c.messagePart), std::string::npos)
            << responder.error().message;
    }
}

// Each byte string goes through the device's decoder and through a selection, and both must give
// the answer in the table. A selection that was stricter or laxer than the decoder would fail on
// some row.
TEST_F(SelectionWords, AUTF8PageIsTakenExactlyWhenTheDeviceDecodesIt)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool decodes;
    };
    // The rows sit at the edges of UTF-8. For f4 8f bf bf the payload bits add up to 0x10FFFF, the
    // last scalar value, and f4 90 80 80 gives 0x110000, one past it. The pair c0 af spells 0x2F
    // in two bytes where one is enough, ed a0 80 gives the surrogate 0xD800, and e2 82 is a
    // three-byte sequence without its last byte.
    const Case cases[] = {
        { "ASCII", "<p>plain</p>", true },
        { "two, three and four bytes", "<p>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80</p>", true },
        { "the last scalar value", "<p>\xf4\x8f\xbf\xbf</p>", true },
        { "a stray continuation byte", "<p>\x80</p>", false },
        { "an overlong slash", "<p>\xc0\xaf</p>", false },
        { "a surrogate", "<p>\xed\xa0\x80</p>", false },
        { "past U+10FFFF", "<p>\xf4\x90\x80\x80</p>", false },
        { "cut at the end", "<p>\xe2\x82", false },
        { "a byte no sequence starts with", "<p>\xff</p>", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("utf8.html", c.bytes);
        Bytes bytes = bytesOf(c.bytes);
        // The table is checked against the decoder first, and a mismatch ends the test before the
        // selection is compared with a wrong expectation.
        ASSERT_EQ(foundation::stringWithDataEncoding(bytes, foundation::NSUTF8StringEncoding).has_value(),
            c.decodes);
        auto responder = Selection::responderFromArguments(
            { "--web", path("utf8.html"), "--page-url", "https://e.com/", "--charset", "UTF-8" });
        EXPECT_EQ(bool(responder), c.decodes);
        if (!responder)
            EXPECT_NE(responder.error().message.find("not UTF-8 text"), std::string::npos)
                << responder.error().message;
    }
}
