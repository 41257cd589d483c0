#pragma once

// UITextView: a text view of the app process with a selection. Its copy: puts the selected
// text on the general pasteboard as one item {"public.utf8-plain-text": text}. A text view
// showing a link, all of it selected, copies {"public.url": address,
// "public.utf8-plain-text": address} instead.

#include "platform/foundation/NSURL.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UIView.h"

#include <vector>

namespace uikit {

class UITextView : public UIView {
public:
    static Class* staticClass();

    static Ref<UITextView> textViewWithSelectedText(NSString selectedText);
    static Ref<UITextView> textViewWithSelectedLink(Ref<NSURL> link);

    // A view that cannot copy answers NO for copy: and its copy: does nothing.
    void setCanCopy(bool canCopy) { m_canCopy = canCopy; }

    // The items copy: puts on the pasteboard.
    std::vector<PasteboardItem> itemsForCopy() const;

    void copy(const id& sender) override;
    bool canPerformAction(SEL action, const id& sender) const override;

private:
    NSString m_selectedText;
    Ref<NSURL> m_link;
    bool m_canCopy = true;
};

} // namespace uikit
