#pragma once

// UIMenuController: the app's one selection menu. It holds the entries shown for the
// current selection; the ActionMenu host (platform/actionmenu) adds its registration
// operation to this class and fills the entries when it builds a menu.

#include "platform/uikit/UIMenuItem.h"

#include <vector>

namespace uikit {

class UIMenuController : public foundation::NSObject {
public:
    static Class* staticClass();

    static Ref<UIMenuController> sharedMenuController();

    const std::vector<Ref<UIMenuItem>>& menuItems() const { return m_menuItems; }
    void setMenuItems(std::vector<Ref<UIMenuItem>> items) { m_menuItems = std::move(items); }

private:
    std::vector<Ref<UIMenuItem>> m_menuItems;
};

// Selectors of UIMenuController, reachable by message send:
//   sharedMenuController (class)   id()

} // namespace uikit
