#pragma once

// UIWebView: a web view of the app process showing a page, all of it selected. Its copy:
// puts one item holding the selection's plain text ("public.utf8-plain-text") and the web
// archive of the selection ("Apple Web Archive pasteboard type"): main resource with the
// page address, MIME type "text/html", the text-encoding name and the HTML bytes. A web
// view showing a saved archive copies its text and the archive's bytes as they are.

#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UIView.h"

#include <optional>
#include <span>
#include <vector>

namespace uikit {

class UIWebView : public UIView {
public:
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
    const std::optional<NSString>& selectedText() const { return m_selectedText; }
    // The archive copy: puts on the pasteboard (the pasteboard's items share its bytes).
    const foundation::SharedBytes& archiveData() const { return m_archive; }

    void setCanCopy(bool canCopy) { m_canCopy = canCopy; }
    std::vector<PasteboardItem> itemsForCopy() const;

    void copy(const id& sender) override;
    bool canPerformAction(SEL action, const id& sender) const override;

private:
    std::optional<NSString> m_selectedText;
    foundation::SharedBytes m_archive;
    bool m_canCopy = true;
};

// The plain text of the HTML document `html` (UTF-8 bytes): the text of its body, scripts
// and styles left out, white space runs collapsed, block elements on lines of their own.
NSString plainTextOfHTML(std::span<const std::uint8_t> html);

} // namespace uikit
