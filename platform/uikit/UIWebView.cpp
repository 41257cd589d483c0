#include "platform/uikit/UIWebView.h"

#include "platform/foundation/LazyLibrary.h"
#include "platform/uikit/WebPageText.h"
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
    static const SEL copy = objc::sel_registerName("copy:");
    if (action == copy)
        return m_canCopy;
    return UIView::canPerformAction(action, sender);
}

} // namespace uikit
