#pragma once

// UIImageView: an image view of the app process. Its copy: puts the image as PNG data,
// one item {"public.png": bytes}.

#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UIView.h"

#include <vector>

namespace uikit {

class UIImageView : public UIView {
public:
    static Class* staticClass();

    static Ref<UIImageView> imageViewWithImage(Ref<UIImage> image);

    const Ref<UIImage>& image() const { return m_image; }

    void setCanCopy(bool canCopy) { m_canCopy = canCopy; }
    // Empty when the image cannot be PNG-encoded.
    std::vector<PasteboardItem> itemsForCopy() const;

    void copy(const id& sender) override;
    bool canPerformAction(SEL action, const id& sender) const override;

private:
    Ref<UIImage> m_image;
    bool m_canCopy = true;
};

} // namespace uikit
