#include "platform/uikit/UIWebView.h"

#include "platform/foundation/internal/LazyLibrary.h"
#include "platform/uikit/internal/PageCacheFile.h"
#include "platform/uikit/internal/WebPageText.h"
#include "platform/webkit/WebArchive.h"

namespace uikit {

namespace {

using foundation::Bytes;

const NSString kHTMLMIMEType = u"text/html";

struct PageTextEntries {
    PageTextFunction* page = nullptr;
    HTMLTextFunction* html = nullptr;
};

// The page-text object is loaded on the first page a view reads and stays for the life of
// the process. Without it a page gives no text, as one the parser cannot read.
const PageTextEntries& pageTextEntries()
{
    static const PageTextEntries s_entries = [] {
        static foundation::LazyLibrary s_object(foundation::LazyLibrary::besidePlatform("libplatform-pagetext.so"));
        PageTextEntries entries;
        s_object.resolve(entries.page, kPageTextEntryPoint);
        s_object.resolve(entries.html, kHTMLTextEntryPoint);
        return entries;
    }();
    return s_entries;
}

NSString plainTextOfPage(std::span<const std::uint8_t> html, const std::optional<NSString>& textEncodingName)
{
    NSString text;
    if (PageTextFunction* function = pageTextEntries().page)
        function(html, textEncodingName, text);
    return text;
}

} // namespace

NSString plainTextOfHTML(std::span<const std::uint8_t> html)
{
    NSString text;
    if (HTMLTextFunction* function = pageTextEntries().html)
        function(html, text);
    return text;
}

Class* UIWebView::staticClass()
{
    static Class* cls = foundation::defineClass("UIWebView", UIView::staticClass());
    return cls;
}

UIWebView::UIWebView()
    : m_cached(std::make_unique<PageCacheFile>())
{
}

UIWebView::~UIWebView() = default;

Ref<UIWebView> UIWebView::webViewWithHTML(Bytes html, NSString pageURL, NSString textEncodingName)
{
    auto view = objc::alloc<UIWebView>(staticClass());
    view->m_page = webkit::WebResource { std::move(pageURL), kHTMLMIMEType, std::move(textEncodingName), {} };
    *view->m_cached = PageCacheFile(std::move(html));
    return view;
}

Ref<UIWebView> UIWebView::webViewWithArchiveData(Bytes archive)
{
    auto view = objc::alloc<UIWebView>(staticClass());
    *view->m_cached = PageCacheFile(std::move(archive));
    return view;
}

// The text of a loaded page's HTML, or of a saved archive's main resource when it is HTML.
std::optional<NSString> UIWebView::textOfCachedBytes(const foundation::SharedBytes& bytes) const
{
    if (m_page)
        return plainTextOfPage(bytes, m_page->textEncodingName);
    if (auto webArchive = webkit::WebArchive::initWithData(bytes, bytes.owner())) {
        const webkit::WebResource& page = webArchive->mainResource();
        if (page.MIMEType == kHTMLMIMEType)
            return plainTextOfPage(page.data, page.textEncodingName);
    }
    return std::nullopt;
}

// The archive of a loaded page, made from its HTML (which it takes) and kept in a cache
// file as the page is, for whoever holds it; a saved archive's bytes as they are.
foundation::SharedBytes UIWebView::archiveOfCachedBytes(foundation::SharedBytes bytes) const
{
    if (!m_page)
        return bytes;
    webkit::WebResource page = *m_page;
    page.data = std::move(bytes);
    return PageCacheFile(webkit::WebArchive::initWithMainResource(std::move(page))->data()).read();
}

std::optional<NSString> UIWebView::selectedText() const
{
    return textOfCachedBytes(m_cached->read());
}

foundation::SharedBytes UIWebView::archiveData() const
{
    return archiveOfCachedBytes(m_cached->read());
}

std::vector<PasteboardItem> UIWebView::itemsForCopy() const
{
    foundation::SharedBytes bytes = m_cached->read();
    PasteboardItem item;
    if (auto text = textOfCachedBytes(bytes))
        item[kUTTypeUTF8PlainText] = std::move(*text);
    item[kWebArchivePboardType] = archiveOfCachedBytes(std::move(bytes));
    std::vector<PasteboardItem> items; // not from a list, which would copy the text
    items.push_back(std::move(item));
    return items;
}

void UIWebView::copy(const id&)
{
    if (m_canCopy)
        UIPasteboard::generalPasteboard()->setItems(itemsForCopy());
}

bool UIWebView::canPerformAction(SEL action, const id& sender) const
{
    static const SEL copy = objc::sel_registerName("copy:");
    if (action == copy)
        return m_canCopy;
    return UIView::canPerformAction(action, sender);
}

} // namespace uikit
