#pragma once

// The SELECTION words of `vellora` (share, menu, pasteboard set) and the responder they
// describe, ready to copy:
//   --text STR                                   a text view with STR selected
//   --web FILE.html --page-url URL [--charset NAME]  a web view showing FILE (default
//                                                charset "UTF-8")
//   --webarchive FILE                            a web view showing a saved archive
//   --image FILE                                 an image view (PNG, JPEG or GIF)
//   --url URL                                    a link
//   --no-copy                                    the view cannot copy
// Several of them make one selection of several items, copied in the order given.

#include "platform/device/ErrorOr.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UITextView.h"
#include "platform/uikit/UIWebView.h"

#include <string>
#include <variant>
#include <vector>

namespace device {

class Selection : public uikit::UIResponder {
public:
    static foundation::Class* staticClass();

    // The responder the words describe: the view itself for one item, a Selection for
    // several. The error says what is wrong and what would be right.
    static device::ErrorOr<foundation::Ref<uikit::UIResponder>> responderFromArguments(
        const std::vector<std::string>& words);
    // One line describing the words, for usage messages.
    static const char* usage();

    using View = std::variant<foundation::Ref<uikit::UITextView>, foundation::Ref<uikit::UIWebView>,
        foundation::Ref<uikit::UIImageView>>;

    // A responder whose copy: puts the items of every view, in order.
    static foundation::Ref<Selection> selectionWithViews(std::vector<View> views, bool canCopy);

    std::vector<uikit::PasteboardItem> itemsForCopy() const;

    void copy(const objc::id& sender) override;
    bool canPerformAction(foundation::SEL action, const objc::id& sender) const override;

private:
    std::vector<View> m_views;
    bool m_canCopy = true;
};

} // namespace device
