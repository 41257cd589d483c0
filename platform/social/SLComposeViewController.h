#pragma once

// SLComposeViewController: the Social framework's post sheet. Which services have an
// account on the device (isAvailableForServiceType:) is the device fact socialAccounts.

#include "platform/foundation/NSString.h"
#include "platform/uikit/UIViewController.h"

namespace social {

using foundation::Class;
using foundation::NSString;

inline const NSString SLServiceTypeTwitter = u"com.apple.social.twitter";
inline const NSString SLServiceTypeFacebook = u"com.apple.social.facebook";
inline const NSString SLServiceTypeSinaWeibo = u"com.apple.social.sinaweibo";
inline const NSString SLServiceTypeTencentWeibo = u"com.apple.social.tencentweibo";

class SLComposeViewController : public uikit::UIViewController {
public:
    static Class* staticClass();

    // YES when the device has an account for the service type; NO for an unknown type.
    static bool isAvailableForServiceType(const NSString& serviceType);
};

// Selectors of SLComposeViewController, reachable by message send:
//   isAvailableForServiceType: (class)   bool(NSString)

} // namespace social
