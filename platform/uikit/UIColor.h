#pragma once

// UIColor: a colour with red, green, blue and alpha components between 0 and 1.

#include "platform/foundation/NSObject.h"

namespace uikit {

using foundation::Class;
using objc::id;
using foundation::Ref;
using foundation::SEL;

class UIColor : public foundation::NSObject {
public:
    static Class* staticClass();

    static Ref<UIColor> colorWithRed(double red, double green, double blue, double alpha);
    // The fully transparent colour.
    static Ref<UIColor> clearColor();

    double red() const { return m_red; }
    double green() const { return m_green; }
    double blue() const { return m_blue; }
    double alpha() const { return m_alpha; }

private:
    double m_red = 0;
    double m_green = 0;
    double m_blue = 0;
    double m_alpha = 0;
};

// Selectors of UIColor, reachable by message send:
//   clearColor (class)   id()

} // namespace uikit
