#pragma once

// UIDevice: the device itself. Whether it answers userInterfaceIdiom at all, and with
// which idiom, is the device fact idiom: "phone", "pad", or "none" for a device that
// predates the operation (respondsToSelector: then answers NO for it).

#include "platform/foundation/NSObject.h"

#include <cstdint>

namespace uikit {

using foundation::Class;
using objc::id;
using foundation::Ref;
using foundation::SEL;

using UIUserInterfaceIdiom = std::int64_t;
inline constexpr UIUserInterfaceIdiom UIUserInterfaceIdiomPhone = 0;
inline constexpr UIUserInterfaceIdiom UIUserInterfaceIdiomPad = 1;

class UIDevice : public foundation::NSObject {
public:
    static Class* staticClass();

    static Ref<UIDevice> currentDevice();

    // Phone, or pad; a device of idiom "none" answers phone if asked anyway.
    UIUserInterfaceIdiom userInterfaceIdiom() const;

    bool respondsToSelector(SEL sel) const override;
};

// Selectors of UIDevice, reachable by message send:
//   currentDevice (class)   id()
//   userInterfaceIdiom      UIUserInterfaceIdiom()   (std::int64_t)

} // namespace uikit
