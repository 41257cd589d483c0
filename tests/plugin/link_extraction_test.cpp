// The light link scan of the plug-in (urlsFromHTMLString:isImage:, removeSomeEscapeChars:),
// driven through the methods the loaded module adds to UIResponder.

#include "platform/foundation/NSString.h"
#include "platform/objc/Runtime.h"
#include "platform/objc/internal/ImageLoader.h"
#include "platform/uikit/UIResponder.h"
#include "plugin/LinkScanSweep.h"
#include "tests/support/LinkScanReference.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utf16.h>
#include <vector>

namespace {

using foundation::NSString;
using objc::id;

using List = std::vector<std::string>;
using Text = std::shared_ptr<const NSString>;

// One row of a scan table. `html` and `expected` are UTF-8, and `expected` also fixes the order of
// the addresses, because the lists are compared element by element.
struct ScanCase {
    const char* name;
    std::string html;
    bool isImage;
    List expected;
};

// Wraps the two selectors in plain string helpers, so that a test states only markup and
// addresses. Each test gets a new fixture object and with it a new responder, while the loaded
// module stays in the process for the whole suite.
class LinkExtraction : public ::testing::Test {
protected:
    // Runs once, before the first test: the responder answers the two selectors only after the
    // module is loaded, so this must come before any message is sent.
    static void SetUpTestSuite()
    {
        auto loaded = objc::objc_loadImage(VELLORA_BUILD_DIR "/lib/Vellora.so");
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    }

    void SetUp() override
    {
        m_responder = objc::alloc<uikit::UIResponder>(uikit::UIResponder::staticClass());
    }

    // Passes on the caller's own text object, not a copy of its characters. Tests about images
    // kept between calls need this, because they depend on which object is asked about.
    std::vector<std::string> urlsOf(const Text& html, bool isImage)
    {
        // The message is typed only by this hand-written signature, so it has to match the
        // method's real parameters and result: a shared pointer to the text, a flag, and a vector
        // of strings.
        auto found = objc::msgSend<std::vector<NSString>(Text, bool)>(
            m_responder, objc::sel_registerName("urlsFromHTMLString:isImage:"), html, isImage);
        std::vector<std::string> utf8;
        for (const NSString& s : found)
            utf8.push_back(s.UTF8String());
        return utf8;
    }

    // Puts the string in a new text object on every call, so two calls never share one, even for
    // equal markup. An absent string becomes a null pointer, which is how a nil text reaches the
    // method.
    std::vector<std::string> urls(std::optional<NSString> html, bool isImage)
    {
        return urlsOf(html ? std::make_shared<const NSString>(std::move(*html)) : nullptr, isImage);
    }

    std::vector<std::string> links(const std::string& html) { return urls(NSString::fromUTF8(html), false); }
    std::vector<std::string> images(const std::string& html) { return urls(NSString::fromUTF8(html), true); }

    // Unlike the scan, this method takes and returns its string by value, so the signature has no
    // shared pointer in it.
    std::string removeSomeEscapeChars(const std::string& s)
    {
        return objc::msgSend<NSString(NSString)>(
            m_responder, objc::sel_registerName("removeSomeEscapeChars:"), NSString::fromUTF8(s))
            .UTF8String();
    }

    // Each case alone, and behind a long run of text, so that the searches meet it in their
    // wide steps as well as in their last few units.
    void expectScans(const std::vector<ScanCase>& cases)
    {
        // One piece is 79 bytes, so the loop stops after eight, at 632. The filler has to yield no
        // address itself: it holds neither `<a` nor `<img`, and no quote that could open a value.
        // Its accented letters and its `&amp;` stand outside any value, so they must not change
        // the result.
        std::string prose;
        while (prose.size() < 600)
            prose
                += "Lorem ipsum dolor sit amet, consectetur adipiscing elit; <p>\u00e9t\u00e9 <i>&amp;</i> ";
        for (const ScanCase& c : cases) {
            // Names the row and shows its markup in the failure message, since every row fails at
            // the same two lines.
            SCOPED_TRACE(std::string(c.name) + ": " + c.html);
            EXPECT_EQ(urls(NSString::fromUTF8(c.html), c.isImage), c.expected);
            EXPECT_EQ(urls(NSString::fromUTF8(prose + c.html), c.isImage), c.expected)
                << "behind a long text";
        }
    }

    id m_responder;
};

TEST_F(LinkExtraction, NoTextOrBlankTextGivesNothing)
{
    // A nil text is accepted for both kinds and gives an empty list.
    EXPECT_EQ(urls(std::nullopt, false), List {});
    EXPECT_EQ(urls(std::nullopt, true), List {});
    EXPECT_EQ(links(""), List {});
    // Blank covers more than ASCII: a no-break space, a line separator and an ideographic space
    // are in this text too.
    EXPECT_EQ(links(" \t\r\n\u00a0\u2028\u3000 "), List {});
    EXPECT_EQ(links("<p>no links here</p>"), List {});
    EXPECT_EQ(images("<a href=\"/only-a-link\">x</a>"), List {});
}

// These rows pin down a text search, not a parser. The scan looks for the start of a tag, then for
// the attribute name anywhere after it, then for the next quote of either kind, and takes what
// stands before the following quote of either kind. Tag ends and attribute boundaries play no
// part, and the odd results below follow from that.
TEST_F(LinkExtraction, ScanQuirksThatStand)
{
    // Traced: in `<a href=/bare class="nav">` the first quote after `href` is the one before nav,
    // so the address is nav. In `<img data-src="/lazy.png" src="/real.png">` the name is first met
    // inside `data-src`, and the search for the next tag then passes over the real one. `<a
    // name="top">` has no `href`, so it uses up that of the following link, which gives one entry
    // and not two. `"it's here"` ends at the apostrophe.
    const std::vector<ScanCase> cases = {
        { "plain link", R"(<p><a href="https://a.example/x">x</a></p>)", false, { "https://a.example/x" } },
        { "image", R"(<img alt="" src="/logo.png">)", true, { "/logo.png" } },
        { "document order, first occurrence kept",
            R"(<a href="/b">1</a><a href="/a">2</a><a href="/b">3</a><a href="/c">4</a>)", false,
            { "/b", "/a", "/c" } },
        { "duplicates compare case-sensitively", R"(<a href="/Page">1</a><a href="/page">2</a>)", false,
            { "/Page", "/page" } },
        { "capitals", R"(<A HREF="/up">U</A><IMG SRC='/UP.PNG'>)", false, { "/up" } },
        { "capitals, images", R"(<A HREF="/up">U</A><IMG SRC='/UP.PNG'>)", true, { "/UP.PNG" } },
        { "mixed case", R"(<Img sRc="/m.gif">)", true, { "/m.gif" } },
        { "long s folds to s", "<img \u017Frc=\"/long-s.png\">", true, { "/long-s.png" } },
        { "message-load prefix dropped", R"(<a href="x-apple-msg-load:1">a</a><a href="/kept">b</a>)", false,
            { "/kept" } },
        { "message-load prefix test is case-sensitive", R"(<a href="X-Apple-Msg-Load:1">a</a>)", false,
            { "X-Apple-Msg-Load:1" } },
        { "prefix tested after leading white space", R"(<a href="  x-apple-msg-load:2">a</a>)", false, {} },
        { "longer tag names match", R"(<map><area shape="rect" href="/map-a"></map>)", false, { "/map-a" } },
        { "attribute inside a longer name", R"(<img data-src="/lazy.png" src="/real.png">)", true,
            { "/lazy.png" } },
        { "tag without the attribute takes the next one", R"(<a name="top">T</a><p><a href="/next">N</a>)",
            false, { "/next" } },
        { "attribute in running text", R"(<a id="x">the href is "quoted"</a>)", false, { "quoted" } },
        { "unquoted value not recognised", R"(<a href=/bare class="nav">b</a>)", false, { "nav" } },
        { "first quote of either kind ends a value", R"(<a href="it's here">x</a>)", false, { "it" } },
        { "apostrophes open too", R"(<a href='/single'>x</a>)", false, { "/single" } },
        { "no closing quote runs to the end", "<a href=\"/open end", false, { "/open%20end" } },
        { "leading white space passed over, trailing escaped", "<a href=\" \t/trim \">x</a>", false,
            { "/trim%20" } },
        { "tag with nothing after it", "<a", false, {} },
        { "attribute with no quote after it", "<a href=/x>", false, {} },
    };
    expectScans(cases);
}

TEST_F(LinkExtraction, EscapesWhatAnAddressCannotHold)
{
    const std::vector<ScanCase> cases = {
        { "space", R"(<a href="/a b/c d">x</a>)", false, { "/a%20b/c%20d" } },
        { "two-byte UTF-8", R"(<a href="/café">x</a>)", false, { "/caf%C3%A9" } },
        { "three-byte UTF-8", R"(<a href="/日本">x</a>)", false, { "/%E6%97%A5%E6%9C%AC" } },
        { "four-byte UTF-8", R"(<a href="/😀">x</a>)", false, { "/%F0%9F%98%80" } },
        { "not allowed in a URI", R"(<a href="/<>\^`{|}">x</a>)", false, { "/%3C%3E%5C%5E%60%7B%7C%7D" } },
        { "controls", "<a href=\"/a\x01\x1f\x7f\">x</a>", false, { "/a%01%1F%7F" } },
        { "number sign and brackets come back as themselves", R"(<a href="/p#top[1]">x</a>)", false,
            { "/p#top[1]" } },
        { "reserved characters stay", R"(<a href="/!$&'()*+,;=:@?x=1">x</a>)", false, { "/!$&" } },
        { "reserved characters stay, apostrophe-quoted", R"(<a href='/!$&()*+,;=:@?x=1'>x</a>)", false,
            { "/!$&()*+,;=:@?x=1" } },
        { "unreserved stay", R"(<a href="/-._~AZaz09">x</a>)", false, { "/-._~AZaz09" } },
        { "lone percent sign", R"(<a href="/100%">x</a>)", false, { "/100%25" } },
        { "percent sign without two hex digits", R"(<a href="/%2G%g0">x</a>)", false, { "/%252G%25g0" } },
        { "long value, escapes past its first steps",
            "<a href=\"/" + std::string(70, 'a') + " " + std::string(20, 'b') + "\u00e9" + std::string(15, 'c') + "|\">x</a>",
            false, { "/" + std::string(70, 'a') + "%20" + std::string(20, 'b') + "%C3%A9" + std::string(15, 'c') + "%7C" } },
    };
    expectScans(cases);
}

TEST_F(LinkExtraction, ValueWithoutUTF8FormIsDropped)
{
    std::u16string html = u"<a href=\"/lone-\xD800-surrogate\">x</a><a href=\"/after\">y</a>";
    EXPECT_EQ(urls(NSString(html), false), List { "/after" });
    std::u16string beforeReference = u"<a href=\"/lone&amp;\xD800&amp;\">x</a><a href=\"/after\">y</a>";
    EXPECT_EQ(urls(NSString(beforeReference), false), List { "/after" });
}

// An escape the page made itself is kept exactly: "%27" was neither escaped again into
// "%2527" nor turned back into an apostrophe.
TEST_F(LinkExtraction, KeepsThePagesOwnEscapes)
{
    // In `/a b%20c%` all three cases meet: the bare space becomes %20, the existing %20 is kept,
    // and the last percent sign, with no digits after it, becomes %25. Lower-case digits stay
    // lower-case, so an escape is copied as written and not decoded and built again.
    const std::vector<ScanCase> cases = {
        { "escaped apostrophe", R"(<a href="/wiki/Men%27s_Health">x</a>)", false,
            { "/wiki/Men%27s_Health" } },
        { "escaped comma in an image", R"(<img src="//upload.example/thumb/Paris%2C_1930.jpg">)", true,
            { "//upload.example/thumb/Paris%2C_1930.jpg" } },
        { "escaped reserved characters keep their meaning", R"(<a href="/q?x=a%26b%3Dc%2Fd%23e">x</a>)",
            false, { "/q?x=a%26b%3Dc%2Fd%23e" } },
        { "lower-case hexadecimal", R"(<a href="/a%2fb%e2%82%ac">x</a>)", false, { "/a%2fb%e2%82%ac" } },
        { "escapes beside characters still to escape", R"(<a href="/a b%20c%">x</a>)", false,
            { "/a%20b%20c%25" } },
        { "escaped percent sign", R"(<a href="/100%25">x</a>)", false, { "/100%25" } },
    };
    expectScans(cases);
}

TEST_F(LinkExtraction, DecodesCharacterReferencesBeforeEscaping)
{
    const std::vector<ScanCase> cases = {
        { "named ampersand", R"(<a href="/w/index.php?title=Main_Page&amp;oldid=1">x</a>)", false,
            { "/w/index.php?title=Main_Page&oldid=1" } },
        { "decimal and hexadecimal", R"(<a href="/a&#38;b&#x26;c&#X2F;d">x</a>)", false, { "/a&b&c/d" } },
        { "named letter escaped as UTF-8", R"(<a href="/caf&eacute;">x</a>)", false, { "/caf%C3%A9" } },
        { "decoded quote escaped, value goes on", R"(<a href="/say&quot;hi&quot;">x</a>)", false,
            { "/say%22hi%22" } },
        { "decoded space escaped", R"(<a href="/a&#32;b">x</a>)", false, { "/a%20b" } },
        { "unknown reference stays as written", R"(<a href="/a&bogus;b&amp">x</a>)", false,
            { "/a&bogus;b&amp" } },
        { "decoded value equal to an earlier one", R"(<a href="/a?b&amp;c">1</a><a href="/a?b&c">2</a>)",
            false, { "/a?b&c" } },
        { "image source", R"(<img src="/i.php?w=10&amp;h=20">)", true, { "/i.php?w=10&h=20" } },
        { "ampersands around a reference", R"(<a href="/a&&amp;b&c&amp;amp;d&#38">x</a>)", false,
            { "/a&&b&c&amp;d&#38" } },
        { "reference beside an escape", R"(<a href="/a%2F&amp;%zz&lt;">x</a>)", false, { "/a%2F&%25zz%3C" } },
        { "reference after a space", R"(<a href="/a b&amp;c">x</a>)", false, { "/a%20b&c" } },
        { "reference after a letter outside ASCII", "<a href=\"/\u00e9&amp;x&lt;\">x</a>", false,
            { "/%C3%A9&x%3C" } },
        { "references completing an escape", R"(<a href="/a%&#52;1b%4&#49;c%&amp;">x</a>)", false,
            { "/a%41b%41c%25&" } },
        { "decoded percent sign before hexadecimal digits", R"(<a href="/a&amp;&#37;41b&#37;zz">x</a>)", false,
            { "/a&%41b%25zz" } },
        { "plain reference, then one escaped", R"(<a href="/a&amp;b&nbsp;c&amp;d">x</a>)", false,
            { "/a&b%C2%A0c&d" } },
    };
    expectScans(cases);
}

// One quote opens a value: an empty value gives no entry and the scan goes on after it.
TEST_F(LinkExtraction, EmptyValueGivesNoEntry)
{
    // Both quotes of `href=""` must be used up. If the second were taken as an opening quote, the
    // first row would yield the text between the two links, `>Home</a> <a href=`, as an address. A
    // value of blanks only is empty once its leading white space is passed over, so it counts as
    // empty too.
    const std::vector<ScanCase> cases = {
        { "empty link then a real one", R"(<a href="">Home</a> <a href="/next">Next</a>)", false,
            { "/next" } },
        { "empty apostrophe value", R"(<a href=''>Home</a><a class="c" href="/next">N</a>)", false,
            { "/next" } },
        { "blank value", R"(<a href="   ">Home</a><a href="/next">N</a>)", false, { "/next" } },
        { "empty image source", R"(<img src=""><img src="/b.png">)", true, { "/b.png" } },
        { "only an empty value", R"(<a href="">x</a>)", false, {} },
    };
    expectScans(cases);
}

// This method turns `%2F` back into a slash, while the scan must leave the page's own `%2F` alone.
// The scan's results therefore cannot be had by running this over a finished address.
TEST_F(LinkExtraction, RemoveSomeEscapeCharsTurnsBackTheReservedCharacters)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Digits are accepted in either case, hence the pairs such as `%2A%2a`. Escapes of other
    // characters stay, among them %20, %25 and UTF-8 bytes. `%252F` is unchanged because %25 is
    // not turned back and the 2F after it has no percent sign of its own. In `%%2F%2` the first
    // percent sign and the cut-off `%2` stay, and only the middle becomes a slash.
    const std::vector<Case> cases = {
        { "%21%23%24%26%27%28%29", "!#$&'()" },
        { "%2A%2a%2B%2b%2C%2c%2F%2f", "**++,,//" },
        { "%3A%3a%3B%3b%3D%3d%3F%3f%40", "::;;==??@" },
        { "%5B%5b%5D%5d", "[[]]" },
        { "http://a.example/x%2Fy?q%3D1", "http://a.example/x/y?q=1" },
        { "no percent sign: it stays", "no percent sign: it stays" },
        { "%20%25%22%3C%7B%C3%A9", "%20%25%22%3C%7B%C3%A9" },
        { "%252F", "%252F" },
        { "%%2F%2", "%/%2" },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(removeSomeEscapeChars(c.input), c.expected);
    }
}

// A page as a wiki writes it: navigation, escaped titles, &amp; in queries, empty links,
// thumbnails; the addresses need no new escaping, so the scan must give exactly what a real
// HTML parser reads from the same attributes.
std::string wikiLikePage()
{
    // The page keeps clear of the quirks above: every `<a` carries a quoted `href` as its first
    // attribute, and no value contains a quote of the other kind. The scan and a parser would
    // otherwise rightly disagree.
    std::string page = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>Main Page</title>
<link rel="stylesheet" href="/w/load.php?lang=en&amp;modules=site.styles&amp;only=styles">
</head><body class="mediawiki">
<div id="mw-navigation"><a href="" class="mw-jump-link">Jump to content</a>
<ul><li id="n-mainpage"><a href="/wiki/Main_Page" title="Visit the main page [z]" accesskey="z">Main page</a></li>
<li><a href="/wiki/Special:Random" title="Visit a randomly selected article">Random article</a></li>
<li><a href="//en.example.org/w/index.php?title=Special:UserLogin&amp;returnto=Main+Page">Log in</a></li></ul></div>
<div id="content">
)";
    // Each round adds four new links and one new image. Its link to the main page repeats one from
    // the navigation, so it must not add an entry.
    for (int i = 0; i < 40; ++i) {
        std::string n = std::to_string(i);
        page += R"(<div class="thumb"><a href="/wiki/File:Paris%2C_)" + n + R"(.jpg" class="image">)"
            + R"(<img alt="" src="//upload.example.org/thumb/Paris%2C_)" + n
            + R"(.jpg/120px.jpg" width="120" height="80"></a></div>)" + "\n";
        page += R"(<p>In <a href="/wiki/Men%27s_)" + n
            + R"(" title="Men's">men's</a> news, <a href="/w/index.php?title=Item_)" + n + R"(&amp;oldid=)"
            + n + R"(">item</a> and <a href="#cite_note-)" + n + R"(">[)" + n
            + R"(]</a>; see <a href="/wiki/Main_Page">the main page</a>.</p>)" + "\n";
    }
    page += R"(<a href="">Top</a></div>
<div id="footer"><a href="https://creativecommons.example/licenses/by-sa/4.0/">CC BY-SA</a>
<img src="/static/images/footer/poweredby.svg" alt="Powered by" width="88" height="31"></div>
</body></html>
)";
    return page;
}

// The distinct, non-empty values of `attribute` on the elements `element`, as libxml2's HTML
// parser reads them, in document order.
List valuesByLibxml2(const std::string& html, const char* element, const char* attribute)
{
    // Follows the scan's own rules, dropping empty values and keeping the first of equal ones, so
    // that the two lists can be compared directly.
    List values;
    std::set<std::string> seen;
    // The encoding is given outright, so the parser need not work it out from the page. Its
    // messages are silenced and it may not use the network.
    htmlDocPtr doc = htmlReadMemory(html.data(), int(html.size()), "page.html", "UTF-8",
        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    // A lambda has no name for itself inside its body, so it receives itself as `self`. Handling a
    // node before its children, and its children before its next sibling, gives document order.
    auto visit = [&](auto& self, xmlNodePtr node) -> void {
        for (; node; node = node->next) {
            if (node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, BAD_CAST element) == 0) {
                // The value comes back as a new string with its references already decoded, so
                // `&amp;` reads as `&`, as in the scan. The caller owns it and must release it
                // with xmlFree.
                if (xmlChar* value = xmlGetProp(node, BAD_CAST attribute)) {
                    std::string v(reinterpret_cast<const char*>(value));
                    // The second member of insert's result is true only when the value was not in
                    // the set yet.
                    if (!v.empty() && seen.insert(v).second)
                        values.push_back(v);
                    xmlFree(value);
                }
            }
            self(self, node->children);
        }
    };
    visit(visit, xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return values;
}

TEST_F(LinkExtraction, AgreesWithAnHTMLParserOnARealLookingPage)
{
    const std::string page = wikiLikePage();
    const List pageLinks = links(page);
    const List pageImages = images(page);

    EXPECT_EQ(pageLinks, valuesByLibxml2(page, "a", "href"));
    EXPECT_EQ(pageImages, valuesByLibxml2(page, "img", "src"));

    // 4 navigation links, 4 a paragraph and its thumbnail but one shared main page, the licence.
    EXPECT_EQ(pageLinks.size(), 3u + 40u * 4u + 1u);
    // One thumbnail from each of the 40 rounds, and the footer image.
    EXPECT_EQ(pageImages.size(), 41u);
    EXPECT_EQ(pageLinks.front(), "/wiki/Main_Page");
    // The three navigation links that are not empty fill places 0 to 2, so round 0 starts at 3
    // with its thumbnail link, followed by its title and item links.
    EXPECT_EQ(pageLinks[3], "/wiki/File:Paris%2C_0.jpg");
    EXPECT_EQ(pageLinks[4], "/wiki/Men%27s_0");
    EXPECT_EQ(pageLinks[5], "/w/index.php?title=Item_0&oldid=0");
    EXPECT_EQ(pageImages.front(), "//upload.example.org/thumb/Paris%2C_0.jpg/120px.jpg");
}

// The capture asks a page for its links, then for its images: one pass gathers both, and
// the images it kept answer the second call only for that very text while it is alive.
TEST_F(LinkExtraction, LinksThenImagesOfOneTextAgreeWithScansOfEachKind)
{
    const std::string page = wikiLikePage();
    const List pageLinks = valuesByLibxml2(page, "a", "href");
    const List pageImages = valuesByLibxml2(page, "img", "src");
    // Held for the whole test, so the rows below ask about one living object.
    const Text text = std::make_shared<const NSString>(NSString::fromUTF8(page));

    struct Call {
        const char* what;
        Text html;
        bool isImage;
        List expected;
    };
    const Text other = std::make_shared<const NSString>(NSString::fromUTF8(R"(<a href="/o"><img src="/o.png">)"));
    // The same characters in another object. Whether the answer is kept or scanned anew, it has to
    // be the same list.
    const Text equal = std::make_shared<const NSString>(*text);
    // The order of the rows is the test: they run one after another on one responder, so each call
    // meets whatever the earlier ones left behind. Images are asked for after the links of the
    // same text, after another text, and after a nil text.
    const std::vector<Call> calls = {
        { "links", text, false, pageLinks },
        { "then its images", text, true, pageImages },
        { "its images again", text, true, pageImages },
        { "images first", text, true, pageImages },
        { "then its links", text, false, pageLinks },
        { "links of the page", text, false, pageLinks },
        { "images of another text", other, true, { "/o.png" } },
        { "images of the page after another text", text, true, pageImages },
        { "links of the page", text, false, pageLinks },
        { "images of an equal text", equal, true, pageImages },
        { "links, for a nil text", nullptr, false, {} },
        { "images after a nil text", text, true, pageImages },
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        // Goes through `urlsOf` because `urls` would make a new text for every call, and no call
        // would then follow another on the same object.
        EXPECT_EQ(urlsOf(call.html, call.isImage), call.expected);
    }
}

// Far more values than a text of this length is taken to hold: the duplicate tables grow
// several times, and the values seen before they grew are still known afterwards.
TEST_F(LinkExtraction, RepeatsAreKnownAfterTheListsGrow)
{
    std::string page;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 3000; ++i)
            page += "<a href='/" + std::to_string(i) + "'><img src='/" + std::to_string(i % 700) + ".png'>";
    List expectedLinks, expectedImages;
    for (int i = 0; i < 3000; ++i)
        expectedLinks.push_back("/" + std::to_string(i));
    for (int i = 0; i < 700; ++i)
        expectedImages.push_back("/" + std::to_string(i) + ".png");
    EXPECT_EQ(links(page), expectedLinks);
    EXPECT_EQ(images(page), expectedImages);
}

TEST_F(LinkExtraction, KeptImagesNeverAnswerForAnotherText)
{
    // Whether the second text lands where the first one was is up to the allocator, so one try
    // proves little; twenty give it more chances.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string n = std::to_string(round);
        // Texts of one length, made and dropped one after another, may reuse one place.
        Text first = std::make_shared<const NSString>(NSString::fromUTF8("<a href=\"/a" + n + "\"><img src=\"/a" + n + ".png\">"));
        // Asking for links comes first because that is the call that gathers the images of the
        // first text as well.
        EXPECT_EQ(urlsOf(first, false), List { "/a" + n });
        // Let go before the second text is made, or the two could not share a place. Images
        // matched by address or length alone would then answer `/a0.png` in round 0 where
        // `/b0.png` is expected.
        first.reset();
        Text second = std::make_shared<const NSString>(NSString::fromUTF8("<a href=\"/b" + n + "\"><img src=\"/b" + n + ".png\">"));
        EXPECT_EQ(urlsOf(second, true), List { "/b" + n + ".png" });
    }
}

// Where the one sweep for both kinds could go wrong: the two kinds' passes take different
// quotes, a tag string stands inside the other kind's value or attribute, strings run
// together. Each case is asked for as the capture asks (links, then images of the same
// text), the other way round, each kind of a fresh text, and with the images asked of
// another text between; behind runs of text of every length up to two sweep chunks, so
// that each place falls at every place of a chunk; and against the step-by-step scan.
TEST_F(LinkExtraction, BothKindsOfOneSweepAsEachKindAlone)
{
    struct Case {
        const char* name;
        std::string html;
        List links;
        List images;
    };
    const std::vector<Case> cases = {
        { "the kinds open their values with different quotes", "<a href='/l\"><img src=\"/i.png'>", { "/l" },
            { "/i.png" } },
        { "an image value holding a link", R"(<img src="<a href=/x>"><a href="/y">)", { "%3E%3Ca%20href=" },
            { "%3Ca%20href=/x%3E" } },
        { "a link value holding an image", R"(<a href="/l1 <img src='/i1"> <a href="/l2">'>)",
            { "/l1%20%3Cimg%20src=", "/l2" }, { "/i1" } },
        { "a tag inside the other tag", R"(<a<img src="/i" href="/l">)", { "/l" }, { "/i" } },
        { "a link tag inside an image tag", R"(<img src="/i1" <a href="/l1"><img src="/i2">)", { "/l1" },
            { "/i1", "/i2" } },
        { "attribute strings run together", R"(<img hrefsrc="/a" src="/b"><a srchref="/c">)", { "/c" }, { "/a" } },
        { "the same value of both kinds", R"(<a href="/a"><a href="/a"><img src="/a"><img src="/a">)", { "/a" },
            { "/a" } },
        { "empty values of both kinds", R"(<a href=""><img src="">"/after")", {}, {} },
        { "long s folds to s, not to f", "<img \u017Frc=\"/long-s\"><a hre\u017F=\"/not\" href=\"/f\">", { "/f" },
            { "/long-s" } },
        { "dotless and dotted i are no i", "<\u0131mg src=\"/dotless\"><\u0130mg src=\"/dotted\"><img src=\"/plain\">",
            {}, { "/plain" } },
        { "values to the end of the text", "<img src='/open", {}, { "/open" } },
        { "a value whose quote ends the text", "<a href=\"/x\"", { "/x" }, {} },
    };
    const Text other = std::make_shared<const NSString>(NSString::fromUTF8(R"(<a href="/o"><img src="/o.png">)"));
    for (std::size_t lead = 0; lead <= 130; ++lead) {
        const std::string prose = std::string(lead, 'p');
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " behind " + std::to_string(lead) + " units: " + c.html);
            const NSString html = NSString::fromUTF8(prose + c.html);
            auto fresh = [&] { return std::make_shared<const NSString>(html); };
            const Text text = fresh();
            EXPECT_EQ(urlsOf(text, false), c.links);
            EXPECT_EQ(urlsOf(text, true), c.images) << "images after the links of the same text";
            EXPECT_EQ(urlsOf(text, true), c.images) << "images first";
            EXPECT_EQ(urlsOf(text, false), c.links) << "links after the images of the same text";
            EXPECT_EQ(urlsOf(fresh(), true), c.images) << "images of a fresh text";
            EXPECT_EQ(urlsOf(text, false), c.links);
            EXPECT_EQ(urlsOf(other, true), List { "/o.png" }) << "images of another text";
            EXPECT_EQ(urlsOf(text, true), c.images) << "images after another text's";
            if (lead % 13 == 0) {
                auto utf8 = [](const std::vector<NSString>& values) {
                    List out;
                    for (const NSString& v : values)
                        out.push_back(v.UTF8String());
                    return out;
                };
                EXPECT_EQ(utf8(vellora::testing::referenceScan(html, false)), c.links) << "step by step";
                EXPECT_EQ(utf8(vellora::testing::referenceScan(html, true)), c.images) << "step by step";
            }
        }
    }
}

struct RawValues final : vellora::plugin::SweptValues {
    std::vector<std::u16string> links;
    std::vector<std::u16string> images;

    void value(bool isImage, std::u16string_view raw) override { (isImage ? images : links).emplace_back(raw); }
};

// The sweep's raw values, with each of its kernels and for each kind alone, are the values
// the passes written out step by step find.
void expectSweepAsStepByStep(const NSString& html)
{
    using vellora::plugin::SweepKernel;
    const auto links = vellora::testing::referenceRawValues(html, false);
    const auto images = vellora::testing::referenceRawValues(html, true);
    for (SweepKernel kernel : { SweepKernel::widest, SweepKernel::wide, SweepKernel::vector, SweepKernel::scalar }) {
        SCOPED_TRACE(int(kernel));
        RawValues both, linksAlone, imagesAlone;
        vellora::plugin::sweepLinksAndImages(html.units(), true, true, both, kernel);
        vellora::plugin::sweepLinksAndImages(html.units(), true, false, linksAlone, kernel);
        vellora::plugin::sweepLinksAndImages(html.units(), false, true, imagesAlone, kernel);
        EXPECT_EQ(both.links, links);
        EXPECT_EQ(both.images, images);
        EXPECT_EQ(linksAlone.links, links);
        EXPECT_TRUE(linksAlone.images.empty());
        EXPECT_EQ(imagesAlone.images, images);
        EXPECT_TRUE(imagesAlone.links.empty());
    }
}

TEST(LinkScanSweep, EveryKernelFindsWhatTheStepsFind)
{
    const std::vector<std::string> pages = { wikiLikePage(),
        R"(<A HREF="/up"><IMG SRC='/UP.PNG'><a href=' spaced '><img src="">"x"<a href="/open)",
        "<a\thref=\u2028\"/unicode-space\"><img src=\"\u00a0/nbsp\"><a href=\"/caf\u00e9\">\u65e5\u672c<img src='/\u65e5'>",
        "<<a<<img<a href<img src''\"\"'\"<a href=\"\"\"/x\"",
        "<i>it</i><im src='/im'><iMg src='/a'><IMGS src=\"/b\"><i\nmg src='/c'><i src='/d'><im" };
    for (const std::string& page : pages) {
        for (std::size_t lead = 0; lead <= 130; ++lead) {
            SCOPED_TRACE(std::to_string(lead) + " units before: " + page.substr(0, 80));
            expectSweepAsStepByStep(NSString::fromUTF8(std::string(lead, ' ') + page));
        }
    }
}

// The sweep's case folding is NSString's case-insensitive search's for every character that
// case folding changes: each such character in place of every run of letters of the tag
// and attribute strings, in place of the very letters and in front of them.
TEST(LinkScanSweep, MatchesTheStringsAsTheCaseInsensitiveSearchDoes)
{
    UErrorCode status = U_ZERO_ERROR;
    USet* changing = uset_openEmpty();
    uset_applyIntPropertyValue(changing, UCHAR_CHANGES_WHEN_CASEFOLDED, 1, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::vector<std::u16string> shapes = { u"<a href='/l'>", u"<img src='/i'>" };
    std::size_t texts = 0;
    for (std::int32_t item = 0; item < uset_getItemCount(changing); ++item) {
        UChar32 first = 0, last = 0;
        UErrorCode itemStatus = U_ZERO_ERROR;
        if (uset_getItem(changing, item, &first, &last, nullptr, 0, &itemStatus) != 0)
            continue;
        for (UChar32 c = std::max<UChar32>(first, 0x80); c <= last; ++c) {
            std::u16string character;
            if (c > 0xFFFF) {
                character += char16_t(U16_LEAD(c));
                character += char16_t(U16_TRAIL(c));
            } else {
                character += char16_t(c);
            }
            for (const std::u16string& shape : shapes) {
                // Every run of the shape's letters before its quote.
                const std::size_t quote = shape.find(u'\'');
                for (std::size_t from = 1; from < quote; ++from) {
                    for (std::size_t to = from + 1; to <= quote; ++to) {
                        std::u16string replaced = shape;
                        replaced.replace(from, to - from, character);
                        SCOPED_TRACE(std::to_string(c));
                        expectSweepAsStepByStep(NSString(replaced + u" " + replaced));
                        ++texts;
                    }
                }
            }
        }
    }
    uset_close(changing);
    EXPECT_GT(texts, 10000u);
}

} // namespace
