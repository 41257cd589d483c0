#include "platform/uikit/internal/WebPageText.h"

#include "platform/foundation/CFStringEncoding.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace uikit {

namespace {

using foundation::NSString;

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

// Rendered-looking text, written as UTF-16 as it comes: white space runs become one space,
// block elements start and end lines, and nothing leads or trails.
class TextBuilder {
public:
    // Room for the whole text is taken at once: a page gives no more units than it has
    // bytes, and the room the text does not fill is never touched.
    explicit TextBuilder(std::size_t expectedUnits) { m_text.reserve(expectedUnits); }

    void breakLine() { m_pendingBreak = true; }
    // `text` is UTF-8; the spans between white space are converted as they come.
    void appendText(std::string_view text)
    {
        std::size_t at = 0;
        while (at < text.size()) {
            if (isSpace(text[at])) {
                m_pendingSpace = true;
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < text.size() && !isSpace(text[end]))
                ++end;
            if (!m_text.empty()) {
                if (m_pendingBreak)
                    m_text.push_back(u'\n');
                else if (m_pendingSpace)
                    m_text.push_back(u' ');
            }
            m_pendingBreak = m_pendingSpace = false;
            appendUTF8(text.substr(at, end - at));
            at = end;
        }
    }
    NSString take() { return NSString(std::move(m_text)); }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    // Each UTF-8 byte gives at most one UTF-16 unit.
    void appendUTF8(std::string_view utf8)
    {
        std::size_t old = m_text.size();
        m_text.resize(old + utf8.size());
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8WithSub(m_text.data() + old, int32_t(utf8.size()), &length, utf8.data(),
            int32_t(utf8.size()), 0xFFFD, nullptr, &status);
        m_text.resize(old + (U_SUCCESS(status) ? std::size_t(length) : 0));
    }

    std::u16string m_text;
    bool m_pendingBreak = false;
    bool m_pendingSpace = false;
};

// The text of a page, gathered while libxml2's HTML parser reads it. Where the parser's
// tree builder puts a node decides whether its text counts (text after the page's end,
// misplaced tags, a comment ahead of the page), and some of the parser's choices look at
// the node it is in and that node's last child. So the tree builder still places every
// node, but once a node has a later sibling that is no comment, nothing looks at it
// again and it is freed: the tree holds the open elements and their last children, and
// memory follows the depth of the page, not its size.
//
// The text is what a walk of the whole tree from its root element would give: the text
// of every element on the root's side whose ancestors are not hidden, a line break
// around each block element.
class PageText {
public:
    explicit PageText(std::size_t expectedUnits)
        : m_text(expectedUnits)
    {
    }

    static void install(xmlSAXHandler& sax)
    {
        sax.startElement = startElement;
        sax.endElement = endElement;
        sax.characters = characters;
        sax.cdataBlock = cdataBlock;
        sax.comment = comment;
        sax.processingInstruction = processingInstruction;
    }

    NSString take() { return m_text.take(); }

private:
    static PageText& of(xmlParserCtxtPtr context) { return *static_cast<PageText*>(context->_private); }

    // Marks an element whose text counts, in the node's own field for its owner's use.
    static bool counts(const xmlNode* node) { return node && node->_private == &s_counts; }

    static void startElement(void* ctx, const xmlChar* name, const xmlChar** attributes)
    {
        auto context = static_cast<xmlParserCtxtPtr>(ctx);
        xmlNodePtr before = context->node;
        xmlSAX2StartElement(ctx, name, attributes);
        xmlNodePtr element = context->node;
        if (!element || element == before)
            return; // not placed: past the parser's depth
        of(context).placed(context, element);
    }

    static void endElement(void* ctx, const xmlChar* name)
    {
        auto context = static_cast<xmlParserCtxtPtr>(ctx);
        xmlNodePtr element = context->node;
        xmlSAX2EndElement(ctx, name);
        if (counts(element) && isBlock(element))
            of(context).m_text.breakLine();
    }

    static void characters(void* ctx, const xmlChar* text, int length)
    {
        auto context = static_cast<xmlParserCtxtPtr>(ctx);
        xmlNodePtr parent = context->node;
        xmlSAX2Characters(ctx, text, length);
        of(context).textAdded(context, parent, text, length);
    }

    static void cdataBlock(void* ctx, const xmlChar* text, int length)
    {
        auto context = static_cast<xmlParserCtxtPtr>(ctx);
        xmlNodePtr parent = context->node;
        xmlSAX2CDataBlock(ctx, text, length);
        of(context).textAdded(context, parent, text, length);
    }

    static void comment(void* ctx, const xmlChar* text)
    {
        auto context = static_cast<xmlParserCtxtPtr>(ctx);
        xmlNodePtr parent = context->node;
        xmlSAX2Comment(ctx, text);
        of(context).prune(context, parent);
    }

    static void processingInstruction(void* ctx, const xmlChar* target, const xmlChar* data)
    {
        auto context = static_cast<xmlParserCtxtPtr>(ctx);
        xmlNodePtr parent = context->node;
        xmlSAX2ProcessingInstruction(ctx, target, data);
        of(context).prune(context, parent);
    }

    void placed(xmlParserCtxtPtr context, xmlNodePtr element)
    {
        xmlNodePtr parent = element->parent;
        bool onRootSide = false;
        if (parent && parent->type == XML_ELEMENT_NODE) {
            onRootSide = counts(parent);
        } else if (!m_root) {
            m_root = element; // the document's first element
            onRootSide = true;
        }
        if (onRootSide && !isHidden(element)) {
            element->_private = const_cast<char*>(&s_counts);
            if (isBlock(element))
                m_text.breakLine();
        }
        prune(context, parent && parent->type == XML_ELEMENT_NODE ? parent : nullptr);
    }

    void textAdded(xmlParserCtxtPtr context, xmlNodePtr parent, const xmlChar* text, int length)
    {
        if (!parent)
            return; // the tree builder drops text outside every element
        xmlNodePtr node = parent->last;
        if (counts(parent) && node && (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
            && node != m_cutNode) {
            // A node's text ends at its first NUL, as a walk of the tree reads it.
            std::string_view added(reinterpret_cast<const char*>(text), std::size_t(length));
            if (auto nul = added.find('\0'); nul != std::string_view::npos) {
                added = added.substr(0, nul);
                m_cutNode = node;
            }
            m_text.appendText(added);
        }
        prune(context, parent);
    }

    // Frees the children of `parent` (the document when null) that nothing looks at any
    // more: all but its last child and its last child that is no comment; of the
    // document's, its first child, the root element and the DTD stay too.
    void prune(xmlParserCtxtPtr context, xmlNodePtr parent)
    {
        xmlDocPtr document = context->myDoc;
        xmlNodePtr owner = parent ? parent : reinterpret_cast<xmlNodePtr>(document);
        if (!owner || !owner->children)
            return;
        xmlNodePtr last = owner->last;
        xmlNodePtr lastNoComment = last;
        while (lastNoComment && lastNoComment->type == XML_COMMENT_NODE)
            lastNoComment = lastNoComment->prev;
        xmlNodePtr child = parent ? owner->children : owner->children->next;
        while (child && child != last) {
            xmlNodePtr next = child->next;
            bool keep = child == lastNoComment
                || (!parent
                    && (child == m_root || child == reinterpret_cast<xmlNodePtr>(document->intSubset)));
            if (!keep) {
                if (child == m_cutNode)
                    m_cutNode = nullptr;
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
            child = next;
        }
    }

    static inline const char s_counts = 0;
    TextBuilder m_text;
    xmlNodePtr m_root = nullptr;
    xmlNodePtr m_cutNode = nullptr;
};

struct ContextFreer {
    void operator()(xmlParserCtxtPtr context) const
    {
        if (context->myDoc)
            xmlFreeDoc(context->myDoc);
        context->myDoc = nullptr;
        xmlFreeParserCtxt(context);
    }
};
using Context = std::unique_ptr<xmlParserCtxt, ContextFreer>;

// Parses as htmlReadMemory does, with `context` holding the input and the text gathered
// instead of a tree kept.
NSString parsedText(Context context, const char* encoding, std::size_t expectedUnits)
{
    if (!context)
        return {};
    htmlDefaultSAXHandlerInit();
    std::memcpy(context->sax, &htmlDefaultSAXHandler, sizeof(xmlSAXHandlerV1));
    PageText::install(*context->sax);
    PageText text(expectedUnits);
    context->_private = &text;
    htmlCtxtUseOptions(
        context.get(), HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    context->html = 1;
    if (encoding) {
        if (xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding)) {
            xmlSwitchToEncoding(context.get(), handler);
            xmlFree(const_cast<xmlChar*>(context->input->encoding));
            context->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding));
        }
    }
    htmlParseDocument(context.get());
    if (!context->myDoc || !xmlDocGetRootElement(context->myDoc))
        return {};
    return text.take();
}

// The text of `html`, read as `encoding` (libxml2 guesses when null), from a copy the
// parser holds.
NSString plainText(std::span<const std::uint8_t> html, const char* encoding)
{
    if (html.empty() || html.size() > std::size_t(INT_MAX))
        return {};
    return parsedText(
        Context(xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(html.data()), int(html.size()))),
        encoding, html.size());
}

// UTF-8 handed to the parser a piece at a time, as it asks for it.
class UTF8Source {
public:
    virtual ~UTF8Source() = default;
    // Writes at most `capacity` bytes of what follows; 0 at the end.
    virtual int read(char* out, int capacity) = 0;

    static int readCallback(void* source, char* out, int capacity)
    {
        return static_cast<UTF8Source*>(source)->read(out, capacity);
    }
    static int closeCallback(void*) { return 0; }
};

// Bytes already UTF-8, read where they lie. A parser handed the whole page at once
// passes over one byte order mark at its start when it is told the page is UTF-8; read
// in pieces, it would not have the mark yet, so the source passes over it.
class BytesSource : public UTF8Source {
public:
    explicit BytesSource(std::span<const std::uint8_t> bytes)
        : m_bytes(bytes)
    {
        if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
            m_at = 3;
    }
    int read(char* out, int capacity) override
    {
        std::size_t count = std::min(m_bytes.size() - m_at, std::size_t(std::max(capacity, 0)));
        std::memcpy(out, m_bytes.data() + m_at, count);
        m_at += count;
        return int(count);
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

// Decoded text encoded to UTF-8 a piece at a time; a surrogate pair is never split, and a
// lone surrogate becomes U+FFFD as in UTF8String. A byte order mark at the start is passed
// over as for bytes.
class UnitsSource : public UTF8Source {
public:
    explicit UnitsSource(const std::u16string& units)
        : m_units(units)
    {
        if (!units.empty() && units[0] == u'\uFEFF')
            m_at = 1;
    }
    int read(char* out, int capacity) override
    {
        // Each unit gives at most three bytes.
        std::size_t count = std::min(m_units.size() - m_at, std::size_t(std::max(capacity, 0)) / 3);
        if (count > 0 && count < m_units.size() - m_at && U16_IS_LEAD(m_units[m_at + count - 1]))
            --count;
        if (count == 0)
            return 0;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strToUTF8WithSub(
            out, capacity, &length, m_units.data() + m_at, int32_t(count), 0xFFFD, nullptr, &status);
        m_at += count;
        return U_SUCCESS(status) ? length : -1;
    }

private:
    const std::u16string& m_units;
    std::size_t m_at = 0;
};

// The text of UTF-8 read from `source` as the parser goes: no copy of the whole page.
NSString plainTextStreamed(UTF8Source& source, std::size_t expectedUnits)
{
    Context context(xmlCreateIOParserCtxt(nullptr, nullptr, UTF8Source::readCallback,
        UTF8Source::closeCallback, &source, XML_CHAR_ENCODING_NONE));
    return parsedText(std::move(context), "UTF-8", expectedUnits);
}

bool isUTF8(std::span<const std::uint8_t> bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(
        nullptr, 0, &length, reinterpret_cast<const char*>(bytes.data()), int32_t(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING
        || U_SUCCESS(status);
}

// The text of an HTML page in the charset `textEncodingName`: decoded through the
// platform's charsets when it knows the name, else left to libxml2's own detection. The
// parser reads the decoded page as UTF-8, which is the page's own bytes when that is
// its charset.
NSString plainTextOfPage(std::span<const std::uint8_t> html, const std::optional<NSString>& textEncodingName)
{
    if (textEncodingName && !html.empty() && html.size() <= std::size_t(INT_MAX)) {
        auto encoding = foundation::CFStringConvertEncodingToNSStringEncoding(
            foundation::CFStringConvertIANACharSetNameToEncoding(*textEncodingName));
        if (encoding == foundation::NSUTF8StringEncoding) {
            if (isUTF8(html)) {
                BytesSource source(html);
                return plainTextStreamed(source, html.size());
            }
        } else if (auto text = foundation::stringWithDataEncoding(html, encoding)) {
            UnitsSource source(text->units());
            return plainTextStreamed(source, text->length());
        }
    }
    return plainText(html, nullptr);
}

} // namespace

} // namespace uikit

// The object's two symbols; checked against the types UIWebView calls them by.
extern "C" __attribute__((visibility("default"))) void uikitPlainTextOfPage(
    std::span<const std::uint8_t> html, const std::optional<foundation::NSString>& textEncodingName,
    foundation::NSString& text)
{
    text = uikit::plainTextOfPage(html, textEncodingName);
}
static_assert(std::is_same_v<decltype(uikitPlainTextOfPage), uikit::PageTextFunction>);

extern "C" __attribute__((visibility("default"))) void uikitPlainTextOfHTML(
    std::span<const std::uint8_t> html, foundation::NSString& text)
{
    text = uikit::plainText(html, "UTF-8");
}
static_assert(std::is_same_v<decltype(uikitPlainTextOfHTML), uikit::HTMLTextFunction>);
