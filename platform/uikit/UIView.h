#pragma once

// UIView: a rectangle of the screen. Views draw nothing on the simulated device; what a
// view holds is what `vellora screen` shows.

#include "platform/uikit/CGGeometry.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIResponder.h"

namespace uikit {

class UIView : public UIResponder {
public:
    static Class* staticClass();

    CGRect frame() const { return m_frame; }
    void setFrame(CGRect frame) { m_frame = frame; }

    // Null: no background colour (the view is transparent).
    const Ref<UIColor>& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(Ref<UIColor> color) { m_backgroundColor = std::move(color); }

private:
    CGRect m_frame;
    Ref<UIColor> m_backgroundColor;
};

// Selectors of UIView, reachable by message send:
//   frame                  CGRect()
//   setFrame:              void(CGRect)
//   backgroundColor        id()
//   setBackgroundColor:    void(id)     (an object that is no UIColor clears the colour)

} // namespace uikit
