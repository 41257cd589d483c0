/*
 * Makes text views with a fixed selection and answers copy: from it. Either factory fills the
 * selected text, and the link one also keeps the URL. copy() checks m_canCopy, then passes the
 * single item built by itemsForCopy() to the general pasteboard.
 */
#include "platform/uikit/UITextView.h"

namespace uikit {

Class* UITextView::staticClass()
{
    static Class* cls = foundation::defineClass("UITextView", UIView::staticClass());
    return cls;
}

Ref<UITextView> UITextView::textViewWithSelectedText(NSString selectedText)
{
    auto view = objc::alloc<UITextView>(staticClass());
    view->m_selectedText = std::move(selectedText);
    return view;
}

Ref<UITextView> UITextView::textViewWithSelectedLink(Ref<NSURL> link)
{
    auto view = objc::alloc<UITextView>(staticClass());
    // A null link leaves the text empty and m_link null, so the item then has a plain-text entry
    // but no URL entry.
    if (link)
        view->m_selectedText = link->absoluteString();
    // Moved only now, because the address is read through `link` above.
    view->m_link = std::move(link);
    return view;
}

std::vector<PasteboardItem> UITextView::itemsForCopy() const
{
    PasteboardItem item;
    if (m_link)
        item[kUTTypeURL] = m_link->absoluteString();
    item[kUTTypeUTF8PlainText] = m_selectedText;
    std::vector<PasteboardItem> items; // not from a list, which would copy the text again
    items.push_back(std::move(item));
    return items;
}

void UITextView::copy(const id&)
{
    if (m_canCopy)
        UIPasteboard::generalPasteboard()->setItems(itemsForCopy());
}

bool UITextView::canPerformAction(SEL action, const id& sender) const
{
    static const SEL copy = objc::sel_registerName("copy:");
    if (action == copy)
        return m_canCopy;
    return UIView::canPerformAction(action, sender);
}

} // namespace uikit
