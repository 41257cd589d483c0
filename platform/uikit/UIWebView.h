#pragma once

// UIWebView: a web view of the app process showing a page, all of it selected. Its copy:
// puts one item holding the selection's plain text ("public.utf8-plain-text") and the web
// archive of the selection ("Apple Web Archive pasteboard type"): main resource with the
// page address, MIME type "text/html", the text-encoding name and the HTML bytes. A web
// view showing a saved archive copies its text and the archive's bytes as they are.
//
// As a browser keeps a page it has loaded, the view keeps the page's bytes in a cache
// file (PageCacheFile), not in the app's memory: the text and the archive are made from
// them for each copy and belong to the pasteboard's item, not to the view (the archive
// in a cache file of its own).

#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UIView.h"
#include "platform/webkit/WebArchive.h"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace uikit {

class PageCacheFile;

class UIWebView : public UIView {
public:
    UIWebView();
    ~UIWebView() override;

    static Class* staticClass();

    // A page loaded from `pageURL` (kept as written) whose bytes are `html` in the
    // character set `textEncodingName`.
    static Ref<UIWebView> webViewWithHTML(
        foundation::Bytes html, NSString pageURL, NSString textEncodingName);
    // A saved web archive shown as it is. Bytes that are no readable archive are still
    // copied as they are, with no text.
    static Ref<UIWebView> webViewWithArchiveData(foundation::Bytes archive);

    // The plain text of the page (libxml2's HTML parser; scripts and styles left out), or
    // none when the page cannot be read as HTML text.
    std::optional<NSString> selectedText() const;
    // The archive copy: puts on the pasteboard.
    foundation::SharedBytes archiveData() const;

    void setCanCopy(bool canCopy) { m_canCopy = canCopy; }
    std::vector<PasteboardItem> itemsForCopy() const;

    void copy(const id& sender) override;
    bool canPerformAction(SEL action, const id& sender) const override;

private:
    std::optional<NSString> textOfCachedBytes(const foundation::SharedBytes& bytes) const;
    foundation::SharedBytes archiveOfCachedBytes(foundation::SharedBytes bytes) const;

    // A loaded page: its HTML bytes are cached, read with `m_page`'s address, MIME type
    // and text-encoding name. A saved archive: the archive's bytes are.
    std::optional<webkit::WebResource> m_page;
    std::unique_ptr<PageCacheFile> m_cached; // never null
    bool m_canCopy = true;
};

// The plain text of the HTML document `html` (UTF-8 bytes): the text of its body, scripts
// and styles left out, white space runs collapsed, block elements on lines of their own.
NSString plainTextOfHTML(std::span<const std::uint8_t> html);

} // namespace uikit
