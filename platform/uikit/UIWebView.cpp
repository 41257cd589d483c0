#include "platform/uikit/UIWebView.h"

#include "platform/foundation/CFStringEncoding.h"
#include "platform/webkit/WebArchive.h"

#include <climits>
#include <cstring>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <memory>
#include <string>

namespace uikit {

namespace {

using foundation::Bytes;

const NSString kHTMLMIMEType = u"text/html";

bool isOneOf(const xmlChar* name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names) {
        if (xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>(candidate)) == 0)
            return true;
    }
    return false;
}

bool isHidden(const xmlNode* element)
{
    return isOneOf(element->name, { "head", "script", "style", "noscript", "template", "title" });
}

bool isBlock(const xmlNode* element)
{
    return isOneOf(element->name,
        { "address", "article", "aside", "blockquote", "br", "dd", "div", "dl", "dt", "figcaption", "figure",
            "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main", "nav", "ol",
            "p", "pre", "section", "table", "tr", "ul" });
}

// Rendered-looking text: white space runs become one space, block elements start and end
// lines, and nothing leads or trails.
class TextBuilder {
public:
    void breakLine() { m_pendingBreak = true; }
    void appendText(const char* text)
    {
        for (const char* c = text; *c; ++c) {
            if (std::strchr(" \t\n\r\f", *c)) {
                m_pendingSpace = true;
                continue;
            }
            if (!m_text.empty()) {
                if (m_pendingBreak)
                    m_text.push_back('\n');
                else if (m_pendingSpace)
                    m_text.push_back(' ');
            }
            m_pendingBreak = m_pendingSpace = false;
            m_text.push_back(*c);
        }
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
    bool m_pendingBreak = false;
    bool m_pendingSpace = false;
};

// Walks the tree without recursion, so no depth of markup can exhaust the stack.
void collectText(xmlNode* root, TextBuilder& out)
{
    xmlNode* node = root;
    while (node) {
        bool descend = false;
        if (node->type == XML_ELEMENT_NODE && !isHidden(node)) {
            if (isBlock(node))
                out.breakLine();
            descend = node->children != nullptr;
        } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content) {
            out.appendText(reinterpret_cast<const char*>(node->content));
        }
        if (descend) {
            node = node->children;
            continue;
        }
        while (node) {
            if (node->type == XML_ELEMENT_NODE && !isHidden(node) && isBlock(node))
                out.breakLine();
            if (node == root)
                return;
            if (node->next) {
                node = node->next;
                break;
            }
            node = node->parent;
        }
    }
}

struct DocumentFreer {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// The text of `html`, read as `encoding` (libxml2 guesses when null).
NSString plainText(std::span<const std::uint8_t> html, const char* encoding)
{
    if (html.size() > std::size_t(INT_MAX))
        return {};
    int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
    std::unique_ptr<xmlDoc, DocumentFreer> document(htmlReadMemory(
        reinterpret_cast<const char*>(html.data()), int(html.size()), nullptr, encoding, options));
    if (!document)
        return {};
    xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root)
        return {};
    TextBuilder builder;
    collectText(root, builder);
    return NSString::fromUTF8(builder.text());
}

// The text of an HTML page in the charset `textEncodingName`: decoded through the
// platform's charsets when it knows the name, else left to libxml2's own detection.
NSString plainTextOfPage(std::span<const std::uint8_t> html, const std::optional<NSString>& textEncodingName)
{
    if (textEncodingName) {
        auto encoding = foundation::CFStringConvertEncodingToNSStringEncoding(
            foundation::CFStringConvertIANACharSetNameToEncoding(*textEncodingName));
        if (auto text = foundation::stringWithDataEncoding(html, encoding)) {
            std::string utf8 = text->UTF8String();
            return plainText({ reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size() }, "UTF-8");
        }
    }
    return plainText(html, nullptr);
}

} // namespace

NSString plainTextOfHTML(std::span<const std::uint8_t> html)
{
    return plainText(html, "UTF-8");
}

Class* UIWebView::staticClass()
{
    static Class* cls = foundation::defineClass("UIWebView", UIView::staticClass());
    return cls;
}

Ref<UIWebView> UIWebView::webViewWithHTML(Bytes html, NSString pageURL, NSString textEncodingName)
{
    auto view = objc::alloc<UIWebView>(staticClass());
    view->m_selectedText = plainTextOfPage(html, textEncodingName);
    webkit::WebResource page { std::move(pageURL), kHTMLMIMEType, std::move(textEncodingName),
        std::move(html) };
    view->m_archive = webkit::WebArchive::initWithMainResource(std::move(page))->data();
    return view;
}

Ref<UIWebView> UIWebView::webViewWithArchiveData(Bytes archive)
{
    auto view = objc::alloc<UIWebView>(staticClass());
    if (auto webArchive = webkit::WebArchive::initWithData(archive)) {
        const webkit::WebResource& page = webArchive->mainResource();
        if (page.MIMEType == kHTMLMIMEType)
            view->m_selectedText = plainTextOfPage(page.data, page.textEncodingName);
    }
    view->m_archive = std::move(archive);
    return view;
}

std::vector<PasteboardItem> UIWebView::itemsForCopy() const
{
    PasteboardItem item;
    if (m_selectedText)
        item[kUTTypeUTF8PlainText] = *m_selectedText;
    item[kWebArchivePboardType] = m_archive;
    return { item };
}

void UIWebView::copy(const id&)
{
    if (m_canCopy)
        UIPasteboard::generalPasteboard()->setItems(itemsForCopy());
}

bool UIWebView::canPerformAction(SEL action, const id& sender) const
{
    if (action == objc::sel_registerName("copy:"))
        return m_canCopy;
    return UIView::canPerformAction(action, sender);
}

} // namespace uikit
