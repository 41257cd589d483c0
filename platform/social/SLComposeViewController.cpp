#include "platform/social/SLComposeViewController.h"

#include "platform/device/DeviceFacts.h"

#include <algorithm>
#include <array>
#include <utility>

namespace social {

namespace {

// The service types and the account names of the device fact socialAccounts.
const std::array<std::pair<NSString, const char*>, 4> kAccountNames = { {
    { SLServiceTypeTwitter, "Twitter" },
    { SLServiceTypeFacebook, "Facebook" },
    { SLServiceTypeSinaWeibo, "SinaWeibo" },
    { SLServiceTypeTencentWeibo, "TencentWeibo" },
} };

bool isAvailableForServiceTypeIMP(const foundation::id&, foundation::SEL, NSString serviceType)
{
    return SLComposeViewController::isAvailableForServiceType(serviceType);
}

} // namespace

Class* SLComposeViewController::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("SLComposeViewController", uikit::UIViewController::staticClass());
        objc::class_addMethod<bool, NSString>(c->metaClass(),
            objc::sel_registerName("isAvailableForServiceType:"), &isAvailableForServiceTypeIMP, "c@:@");
        return c;
    }();
    return cls;
}

bool SLComposeViewController::isAvailableForServiceType(const NSString& serviceType)
{
    auto known = std::find_if(kAccountNames.begin(), kAccountNames.end(),
        [&](const auto& entry) { return entry.first == serviceType; });
    if (known == kAccountNames.end())
        return false;
    auto accounts = device::DeviceFacts::socialAccounts();
    return std::find(accounts.begin(), accounts.end(), known->second) != accounts.end();
}

} // namespace social
