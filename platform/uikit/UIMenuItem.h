#pragma once

// UIMenuItem: one entry of the selection menu, a title and the action it sends, with the
// image the ActionMenu host draws beside the title.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSString.h"

namespace uikit {

using foundation::Class;
using objc::id;
using foundation::NSString;
using foundation::Ref;
using foundation::SEL;

class UIMenuItem : public foundation::NSObject {
public:
    static Class* staticClass();

    // initWithTitle:action:
    static Ref<UIMenuItem> menuItemWithTitle(NSString title, SEL action);

    const NSString& title() const { return m_title; }
    SEL action() const { return m_action; }
    const id& image() const { return m_image; }
    // setImage: nil clears the image.
    void setImage(id image) { m_image = std::move(image); }

    UIMenuItem(NSString title, SEL action)
        : m_title(std::move(title))
        , m_action(action)
    {
    }

private:
    NSString m_title;
    SEL m_action = nullptr;
    id m_image;
};

// Selectors of UIMenuItem, reachable by message send:
//   title       NSString()
//   action      SEL()
//   image       id()
//   setImage:   void(id)

} // namespace uikit
