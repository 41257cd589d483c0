#include "platform/social/SLComposeViewController.h"

#include "platform/devicefacts/DeviceFacts.h"
#include "platform/uikit/internal/UIImageLimits.h"

#include <algorithm>
#include <array>
#include <utility>

namespace social {

namespace {

using foundation::PlistValue;

// `type` refers to the header's constant rather than copying it, so an entry must name an object
// that outlives the table.
struct ServiceType {
    const NSString& type;
    const char* accountName;
};

const std::array<ServiceType, 4>& serviceTypes()
{
    static const std::array<ServiceType, 4> table = { {
        { SLServiceTypeTwitter, "Twitter" },
        { SLServiceTypeFacebook, "Facebook" },
        { SLServiceTypeSinaWeibo, "SinaWeibo" },
        { SLServiceTypeTencentWeibo, "TencentWeibo" },
    } };
    return table;
}

SLComposeViewController& composer(const id& self)
{
    return static_cast<SLComposeViewController&>(*self);
}

id composeViewControllerForServiceTypeIMP(const id&, SEL, NSString serviceType)
{
    return SLComposeViewController::composeViewControllerForServiceType(serviceType);
}

bool isAvailableForServiceTypeIMP(const id&, SEL, const NSString& serviceType)
{
    return SLComposeViewController::isAvailableForServiceType(serviceType);
}

NSString serviceTypeIMP(const id& self, SEL)
{
    return composer(self).serviceType();
}

bool setInitialTextIMP(const id& self, SEL, NSString text)
{
    return composer(self).setInitialText(text);
}

// An object that is not a UIImage casts to null, which addImage refuses with false.
bool addImageIMP(const id& self, SEL, id image)
{
    return composer(self).addImage(std::dynamic_pointer_cast<uikit::UIImage>(image));
}

bool addURLIMP(const id& self, SEL, id url)
{
    return composer(self).addURL(std::dynamic_pointer_cast<foundation::NSURL>(url));
}

void setCompletionHandlerIMP(const id& self, SEL, SLComposeViewControllerCompletionHandler handler)
{
    composer(self).setCompletionHandler(std::move(handler));
}

} // namespace

Class* SLComposeViewController::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("SLComposeViewController", UIViewController::staticClass());
        using objc::class_addMethod;
        using objc::sel_registerName;
        class_addMethod<id, NSString>(c->metaClass(),
            sel_registerName("composeViewControllerForServiceType:"), &composeViewControllerForServiceTypeIMP,
            "@@:@");
        // The argument is registered as const NSString&, not by value as in setInitialText:.
        // Substrate compares the full typed signature, so a hook must declare the same form.
        class_addMethod<bool, const NSString&>(c->metaClass(), sel_registerName("isAvailableForServiceType:"),
            &isAvailableForServiceTypeIMP, "c@:@");
        class_addMethod<NSString>(c, sel_registerName("serviceType"), &serviceTypeIMP, "@@:");
        class_addMethod<bool, NSString>(c, sel_registerName("setInitialText:"), &setInitialTextIMP, "c@:@");
        class_addMethod<bool, id>(c, sel_registerName("addImage:"), &addImageIMP, "c@:@");
        class_addMethod<bool, id>(c, sel_registerName("addURL:"), &addURLIMP, "c@:@");
        class_addMethod<void, SLComposeViewControllerCompletionHandler>(
            c, sel_registerName("setCompletionHandler:"), &setCompletionHandlerIMP, "v@:@?");
        return c;
    }();
    return cls;
}

std::optional<std::string> SLComposeViewController::accountNameForServiceType(const NSString& serviceType)
{
    for (const auto& entry : serviceTypes()) {
        if (entry.type == serviceType)
            return entry.accountName;
    }
    return std::nullopt;
}

Ref<SLComposeViewController> SLComposeViewController::composeViewControllerForServiceType(
    const NSString& serviceType)
{
    if (!accountNameForServiceType(serviceType))
        return nullptr;
    auto composer = objc::alloc<SLComposeViewController>(staticClass());
    composer->m_serviceType = serviceType;
    // The member starts at 0, so without this line the sheet would refuse any image that states a
    // pixel.
    composer->m_imagePixelsLeft = uikit::kMaxImagePixels;
    return composer;
}

bool SLComposeViewController::isAvailableForServiceType(const NSString& serviceType)
{
    auto name = accountNameForServiceType(serviceType);
    if (!name)
        return false;
    return device::DeviceFacts::hasSocialAccount(*name);
}

bool SLComposeViewController::setInitialText(const NSString& text)
{
    // Counted before the checks, so refused offers count too.
    ++m_initialTextOffers;
    if (m_wasPresented)
        return false;
    auto name = accountNameForServiceType(m_serviceType);
    // No stated limit leaves the length free.
    auto limit = name ? device::DeviceFacts::composerTextLimit(*name) : std::nullopt;
    // The sign is tested first because -1 cast to size_t would become the largest value and let
    // any text through. With a limit of 140, 140 code units pass and 141 are refused.
    if (limit && (*limit < 0 || text.length() > static_cast<std::size_t>(*limit)))
        return false;
    m_initialText = text;
    return true;
}

bool SLComposeViewController::addImage(const Ref<uikit::UIImage>& image)
{
    if (!image || m_wasPresented)
        return false;
    // Widened to 64 bits before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and cost
    // nothing.
    const std::uint64_t stated = std::uint64_t(image->size().width) * image->size().height;
    // Compared before the subtraction below, which could otherwise wrap the unsigned remainder to
    // a huge allowance.
    if (stated > m_imagePixelsLeft)
        return false;
    // Charged before rgba() is asked for the pixels. With 1000 left, a 30 by 30 image leaves 100
    // even if it yields no data, and a 20 by 20 one is then refused.
    m_imagePixelsLeft -= stated;
    if (image->rgba().empty())
        return false;
    m_images.push_back(image);
    return true;
}

bool SLComposeViewController::addURL(const Ref<foundation::NSURL>& url)
{
    if (!url || m_wasPresented)
        return false;
    m_urls.push_back(url);
    return true;
}

// Replaces any earlier handler; one set after finish has run is not called.
void SLComposeViewController::setCompletionHandler(SLComposeViewControllerCompletionHandler handler)
{
    m_completionHandler = std::move(handler);
}

bool SLComposeViewController::finish(SLComposeViewControllerResult result)
{
    if (m_finished)
        return false;
    // Set before the handler runs, so a handler that calls finish again gets false instead of
    // running itself twice.
    m_finished = true;
    // Keep this sheet alive while its handler takes it off the screen.
    auto self = shared_from_this();
    // A handler takes over the dismissal too: the sheet dismisses itself just when there is none.
    if (m_completionHandler)
        m_completionHandler(result);
    else
        dismissViewControllerAnimated(true, {});
    return true;
}

} // namespace social
