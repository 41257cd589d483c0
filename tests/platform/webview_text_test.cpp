// The plain text a web view copies, page by page: the body's text without scripts, styles
// and the head, white space runs as one space, block elements on lines of their own, the
// page read in the charset it names. The expected texts were taken from the web view and
// are kept as they are: however the view reads its pages, it gives the same text, unit for
// unit, and the same archive bytes.
//
// Small pages carry their text here; generated pages (random markup over the corners of
// the HTML parser, an encyclopedia-like list, deep nesting, several charsets) carry the
// length and a digest of theirs in fixtures/webview_text.golden. Setting
// VELLORA_WRITE_GOLDEN=PATH writes that file afresh instead of comparing.

#include "platform/uikit/UIWebView.h"
#include "platform/webkit/WebArchive.h"
#include "tests/support/PageFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using foundation::Bytes;
using foundation::NSString;
using uikit::UIWebView;

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A page as the web view shows it, named by the charset of its bytes; none gives an
// archive without a text-encoding name, which leaves the charset to the page itself.
struct Page {
    std::string html;
    std::optional<std::string> charset = "UTF-8";
};

foundation::Ref<UIWebView> viewOf(const Page& page)
{
    if (page.charset)
        return UIWebView::webViewWithHTML(
            bytesOf(page.html), u"https://page.example/a/b.html", NSString::fromUTF8(*page.charset));
    webkit::WebResource main { u"https://page.example/a/b.html", u"text/html", std::nullopt,
        bytesOf(page.html) };
    return UIWebView::webViewWithArchiveData(
        webkit::WebArchive::initWithMainResource(std::move(main))->data());
}

std::string printable(const std::optional<NSString>& text)
{
    return text ? "\"" + text->UTF8String() + "\"" : "(no text)";
}

TEST(WebViewText, SmallPagesGiveTheirText)
{
    struct Case {
        const char* name;
        Page page;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        { "paragraphs and inline markup", { "<p>Hello   <b>world</b>\n</p><p>again</p>" },
            "Hello world\nagain" },
        { "head, title, script, style, noscript and template left out",
            { "<html><head><title>T</title><style>p{}</style></head><body>a<script>x=1</script>b"
              "<noscript>n</noscript>c<template>t</template>d</body></html>" },
            "abcd" },
        { "blocks on lines of their own",
            { "one<div>two</div>three<ul><li>four<li>five</ul>six<br>seven<hr>eight" },
            "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight" },
        { "nothing leads or trails", { "  \n<div>\n\n  x  \n</div>\n  " }, "x" },
        { "white space of every kind collapses", { "a \t\r\n\f b&#9;c&#10;d&nbsp;e" },
            "a b c d\xc2\xa0"
            "e" },
        { "entities and references", { "caf&eacute; &amp; &lt;tag&gt; &#8212; &#x1F600; &bogus; & done" },
            "caf\xc3\xa9 & <tag> \xe2\x80\x94 \xf0\x9f\x98\x80 &bogus; & done" },
        { "text outside any element gets one", { "just text" }, "just text" },
        { "an empty page", { "" }, "" },
        { "white space only", { " \n\t " }, "" },
        { "comments and processing instructions give no text", { "a<!-- c -->b<?php echo 1; ?>c" }, "abc" },
        { "text after the page's end", { "<html><body>a</body></html>b<p>c</p>" }, "a\nb\nc" },
        { "a comment ahead of the page moves what follows its end out of it",
            { "<!--c--><html><body>a</body></html><p>b</p>" }, "a" },
        { "a table's rows are lines, its cells run together",
            { "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>" }, "ab\nc" },
        { "Latin-1 bytes", { "<p>caf\xe9 cr\xe8me</p>", "ISO-8859-1" }, "caf\xc3\xa9 cr\xc3\xa8me" },
        { "Shift_JIS bytes", { "<p>\x93\xfa\x96\x7b</p>", "Shift_JIS" }, "\xe6\x97\xa5\xe6\x9c\xac" },
        { "bytes that are not the charset they claim fall back to the page's own reading",
            { "<p>caf\xe9</p>", "UTF-8" }, "caf\xc3\xa9" },
        { "an unknown charset name", { "<p>caf\xc3\xa9</p>", "x-no-such-charset" }, "caf\xc3\xa9" },
        { "no charset name: the page's meta decides",
            { "<html><head><meta charset=\"ISO-8859-1\"></head><body>caf\xe9</body></html>", std::nullopt },
            "caf\xc3\xa9" },
        { "no charset name and no meta", { "<p>caf\xc3\xa9</p>", std::nullopt }, "caf\xc3\xa9" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = viewOf(c.page);
        std::optional<NSString> expected;
        if (c.text)
            expected = NSString::fromUTF8(*c.text);
        EXPECT_EQ(view->selectedText(), expected)
            << "expected " << printable(expected) << ", got " << printable(view->selectedText());
    }
}

// ---- generated pages ----

// Random markup over the parser's corners: implied and misplaced html, head and body,
// hidden and block elements, tags left open or closed twice, comments, processing
// instructions, doctypes (HTML 4.01's changes how white space in the body is read), CDATA,
// references good and bad, every kind of white space, NUL bytes, text outside ASCII.
std::string randomMarkup(std::mt19937& random, int pieces)
{
    static const std::vector<std::string> tags = { "html", "head", "body", "title", "script", "style",
        "noscript", "template", "p", "div", "span", "b", "i", "a", "ul", "ol", "li", "dl", "dt", "dd",
        "table", "tr", "td", "th", "tbody", "br", "hr", "img", "pre", "h1", "h6", "section", "sup", "form",
        "select", "option", "textarea", "iframe", "font", "blockquote", "address", "figure", "nav", "main",
        "object", "button", "label", "em", "meta", "link", "base", "frameset", "DIV", "Li", "x-custom" };
    static const std::vector<std::string> texts = { "word", "two words", " ", "  ", "\t", "\n", "\r\n", "\f",
        "\v", "\xc2\xa0", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "&amp;", "&lt;",
        "&eacute;", "&#8212;", "&#x41;", "&#0;", "&#xD800;", "&#1114112;", "&bogus;", "&", "&#", "<", ">",
        "</>", "<!>", "<!-- comment -->", "<!--x", "<?php echo 1; ?>", "<![CDATA[cdata]]>", "<!DOCTYPE html>",
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">", std::string(1, '\0'), "a\0b", "\xef\xbb\xbf",
        "=", "\"", "'" };
    std::string page;
    if (random() % 4 == 0)
        page += "\xef\xbb\xbf";
    std::uniform_int_distribution<std::size_t> tag(0, tags.size() - 1), text(0, texts.size() - 1);
    for (int i = 0; i < pieces; ++i) {
        switch (random() % 6) {
        case 0:
        case 1: {
            page += "<" + tags[tag(random)];
            if (random() % 3 == 0)
                page += " class=\"c\" title='t &amp; u'";
            page += random() % 8 == 0 ? "/>" : ">";
            break;
        }
        case 2:
            page += "</" + tags[tag(random)] + ">";
            break;
        default: {
            const std::string& piece = texts[text(random)];
            page += piece == "a\0b" ? std::string("a\0b", 3) : piece;
        }
        }
    }
    return page;
}

// Long markup whose text goes on to its end: the same corners, but hidden elements come
// closed, comments end and tags are closed about as often as they are opened, so that
// the text crosses the points at which a parser reads its input in pieces.
std::string longMarkup(std::mt19937& random, int pieces)
{
    static const std::vector<std::string> tags
        = { "p", "div", "span", "b", "i", "a", "ul", "li", "dl", "dd", "table", "tr", "td", "br", "hr", "img",
              "pre", "h1", "section", "sup", "font", "blockquote", "em", "DIV", "x-custom" };
    static const std::vector<std::string> texts = { "word", "two words", " ", "\t", "\n", "\r\n", "\f",
        "\xc2\xa0", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "&amp;", "&lt;",
        "&eacute;", "&#8212;", "&#x41;", "&bogus;", "&", "<", ">", "<!-- comment -->", "<?php echo 1; ?>",
        "<script>if (a < b) x = '</p>';</script>", "<style>p { color: red }</style>", "<title>t</title>",
        "<noscript>n</noscript>", "<textarea>t&amp;</textarea>", "<![CDATA[cdata]]>" };
    std::uniform_int_distribution<std::size_t> tag(0, tags.size() - 1), text(0, texts.size() - 1);
    std::string page;
    for (int i = 0; i < pieces; ++i) {
        switch (random() % 5) {
        case 0:
            page += "<" + tags[tag(random)] + (random() % 3 == 0 ? " class=\"c\">" : ">");
            break;
        case 1:
            page += "</" + tags[tag(random)] + ">";
            break;
        default:
            page += texts[text(random)];
        }
    }
    return page;
}

// Nested `depth` deep, with text at every level: past the parser's depth the rest of the
// page is dropped.
std::string nestedPage(int depth)
{
    std::string page;
    for (int i = 0; i < depth; ++i)
        page += "<div>" + std::to_string(i) + " <span>s</span>";
    for (int i = 0; i < depth; ++i)
        page += "</div>";
    return page + "after";
}

std::string latin1Of(const std::string& utf8)
{
    NSString text = NSString::fromUTF8(utf8);
    std::string out;
    for (char16_t unit : text.units())
        out += unit < 0x100 ? char(unit) : '?';
    return out;
}

enum class Charset { UTF8, None, Latin1 };

Page pageIn(std::string utf8, Charset charset)
{
    switch (charset) {
    case Charset::None:
        return { std::move(utf8), std::nullopt };
    case Charset::Latin1:
        return { latin1Of(utf8), "ISO-8859-1" };
    default:
        return { std::move(utf8) };
    }
}

std::string numbered(const char* format, int i)
{
    char name[32];
    std::snprintf(name, sizeof name, format, i);
    return name;
}

std::map<std::string, Page> generatedPages()
{
    using vellora::test::encyclopediaPage;
    std::map<std::string, Page> pages;
    std::mt19937 random(20261218);
    for (int i = 0; i < 400; ++i) {
        Charset charset = i % 10 == 7 ? Charset::None : i % 10 == 9 ? Charset::Latin1 : Charset::UTF8;
        pages[numbered("random-%03d", i)] = pageIn(randomMarkup(random, 5 + i % 60), charset);
    }
    // Long pages cross the boundaries at which a parser reads its input in pieces.
    for (int i = 0; i < 40; ++i) {
        Charset charset = i % 4 == 1 ? Charset::None : i % 4 == 2 ? Charset::Latin1 : Charset::UTF8;
        pages[numbered("long-random-%02d", i)] = pageIn(longMarkup(random, 2000 + 400 * i), charset);
    }
    pages["encyclopedia-300"] = { encyclopediaPage(300) };
    pages["encyclopedia-300-no-charset"] = { encyclopediaPage(300), std::nullopt };
    pages["encyclopedia-300-windows-1252"] = { latin1Of(encyclopediaPage(300)), "windows-1252" };
    pages["nested-100"] = { nestedPage(100) };
    pages["nested-300"] = { nestedPage(300) };
    return pages;
}

// FNV-1a over the UTF-16 units of a text and over bytes: a digest stable across machines.
std::uint64_t digestOf(std::span<const std::uint8_t> bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint8_t byte : bytes)
        hash = (hash ^ byte) * 0x100000001b3ull;
    return hash;
}

std::string summaryOf(const UIWebView& view)
{
    std::ostringstream out;
    const auto& text = view.selectedText();
    if (!text) {
        out << "none";
    } else {
        const auto& units = text->units();
        out << units.size() << " " << std::hex
            << digestOf({ reinterpret_cast<const std::uint8_t*>(units.data()), units.size() * 2 });
    }
    out << std::dec << " archive " << view.archiveData().size() << " " << std::hex
        << digestOf(view.archiveData());
    return out.str();
}

std::map<std::string, std::string> goldenSummaries()
{
    std::map<std::string, std::string> summaries;
    std::ifstream file(VELLORA_SOURCE_DIR "/tests/platform/fixtures/webview_text.golden");
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        auto space = line.find(' ');
        summaries[line.substr(0, space)] = line.substr(space + 1);
    }
    return summaries;
}

TEST(WebViewText, GeneratedPagesGiveTheTextAndArchiveTheyGaveBefore)
{
    const auto pages = generatedPages();
    if (const char* path = std::getenv("VELLORA_WRITE_GOLDEN")) {
        std::ofstream out(path);
        out << "# page: text length in UTF-16 units and digest, archive length and digest\n";
        for (const auto& [name, page] : pages)
            out << name << " " << summaryOf(*viewOf(page)) << "\n";
        GTEST_SKIP() << "wrote " << path;
    }
    const auto golden = goldenSummaries();
    ASSERT_EQ(golden.size(), pages.size());
    for (const auto& [name, page] : pages) {
        SCOPED_TRACE(name);
        auto view = viewOf(page);
        auto found = golden.find(name);
        ASSERT_NE(found, golden.end());
        EXPECT_EQ(summaryOf(*view), found->second)
            << "page: " << page.html.substr(0, 400)
            << "\ntext: " << printable(view->selectedText()).substr(0, 400);
    }
}

TEST(WebViewText, ASavedArchiveIsCopiedAsItIs)
{
    const Bytes archive = webkit::WebArchive::initWithMainResource(
        { u"https://page.example/", u"text/html", NSString(u"UTF-8"), bytesOf("<p>saved</p>") })
                              ->data();
    auto view = UIWebView::webViewWithArchiveData(archive);
    EXPECT_EQ(view->archiveData(), archive);
    EXPECT_EQ(view->selectedText(), NSString(u"saved"));

    const Bytes notAnArchive = bytesOf("not an archive");
    auto other = UIWebView::webViewWithArchiveData(notAnArchive);
    EXPECT_EQ(other->archiveData(), notAnArchive);
    EXPECT_FALSE(other->selectedText());

    auto plain = UIWebView::webViewWithArchiveData(webkit::WebArchive::initWithMainResource(
        { u"https://page.example/", u"text/plain", NSString(u"UTF-8"), bytesOf("<p>plain</p>") })
                                                       ->data());
    EXPECT_FALSE(plain->selectedText()) << "only HTML is read for its text";
}

// The view makes its copy from the page it keeps each time: a second copy puts the same
// item as the first, and both hold the view's text and archive.
TEST(WebViewText, EveryCopyPutsTheSameTextAndArchive)
{
    const Bytes saved = webkit::WebArchive::initWithMainResource(
        { u"https://page.example/", u"text/html", NSString(u"UTF-8"), bytesOf("<p>saved <b>page</b></p>") })
                            ->data();
    const std::vector<std::pair<std::string, foundation::Ref<UIWebView>>> views = {
        { "loaded page", viewOf({ "<h1>Title</h1><p>caf\xc3\xa9 <a href=\"/x\">link</a></p>" }) },
        { "page without a charset", viewOf({ "<p>plain words</p>", std::nullopt }) },
        { "empty page", viewOf({ "" }) },
        { "saved archive", UIWebView::webViewWithArchiveData(saved) },
        { "bytes that are no archive", UIWebView::webViewWithArchiveData(bytesOf("not an archive")) },
    };
    for (const auto& [name, view] : views) {
        SCOPED_TRACE(name);
        const auto first = view->itemsForCopy();
        const auto second = view->itemsForCopy();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first, second);
        const uikit::PasteboardItem& item = first.front();
        const auto text = view->selectedText();
        EXPECT_EQ(item.contains(uikit::kUTTypeUTF8PlainText), text.has_value());
        if (text && item.contains(uikit::kUTTypeUTF8PlainText)) {
            EXPECT_EQ(*item.at(uikit::kUTTypeUTF8PlainText).string(), *text);
        }
        ASSERT_TRUE(item.contains(uikit::kWebArchivePboardType));
        ASSERT_TRUE(item.at(uikit::kWebArchivePboardType).data());
        EXPECT_EQ(*item.at(uikit::kWebArchivePboardType).data(), view->archiveData());
    }
    EXPECT_EQ(views[3].second->archiveData(), saved) << "a saved archive is copied as it is";
}

} // namespace
