/*
 * Copies an image to the general pasteboard: the image is encoded as PNG, wrapped in a single
 * item, and stored there in place of the earlier items.
 */
#include "platform/uikit/UIImageView.h"

namespace uikit {

Class* UIImageView::staticClass()
{
    static Class* cls = foundation::defineClass("UIImageView", UIView::staticClass());
    return cls;
}

Ref<UIImageView> UIImageView::imageViewWithImage(Ref<UIImage> image)
{
    // staticClass() runs first, so the class is registered before its first instance exists.
    auto view = objc::alloc<UIImageView>(staticClass());
    view->m_image = std::move(image);
    return view;
}

std::vector<PasteboardItem> UIImageView::itemsForCopy() const
{
    auto png = UIImagePNGRepresentation(m_image);
    if (!png)
        return {};
    return { PasteboardItem { { kUTTypePNG, std::move(*png) } } };
}

void UIImageView::copy(const id&)
{
    if (m_canCopy)
        UIPasteboard::generalPasteboard()->setItems(itemsForCopy());
}

bool UIImageView::canPerformAction(SEL action, const id& sender) const
{
    static const SEL copy = objc::sel_registerName("copy:");
    // Without an image copy: is not offered, even while m_canCopy is true.
    if (action == copy)
        return m_canCopy && m_image;
    return UIView::canPerformAction(action, sender);
}

} // namespace uikit
