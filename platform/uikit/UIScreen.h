#pragma once

// UIScreen: the device's main screen, a 320 x 568 point portrait screen whose scale is
// the device fact screenScale.

#include "platform/foundation/NSObject.h"
#include "platform/uikit/CGGeometry.h"

namespace uikit {

using foundation::Class;
using objc::id;
using foundation::Ref;
using foundation::SEL;

class UIScreen : public foundation::NSObject {
public:
    static Class* staticClass();

    static Ref<UIScreen> mainScreen();

    CGRect bounds() const;
    double scale() const;
};

// Selectors of UIScreen, reachable by message send:
//   mainScreen (class)   id()
//   bounds               CGRect()
//   scale                double()

} // namespace uikit
