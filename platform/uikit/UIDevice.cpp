/*
 * Defines the UIDevice class at run time and answers its selectors. Message sends reach the IMP
 * functions, which forward to the C++ methods. Both the idiom and the selector check consult
 * DeviceFacts on every call, so neither caches an answer.
 */
#include "platform/uikit/UIDevice.h"

#include "platform/devicefacts/DeviceFacts.h"

namespace uikit {

namespace {

SEL userInterfaceIdiomSelector()
{
    return objc::sel_registerName("userInterfaceIdiom");
}

id currentDeviceIMP(const id&, SEL)
{
    return UIDevice::currentDevice();
}

UIUserInterfaceIdiom userInterfaceIdiomIMP(const id& self, SEL)
{
    return static_cast<UIDevice&>(*self).userInterfaceIdiom();
}

} // namespace

Class* UIDevice::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIDevice", NSObject::staticClass());
        // Goes on the metaclass because currentDevice is sent to the class itself, not to an
        // instance.
        objc::class_addMethod<id>(
            c->metaClass(), objc::sel_registerName("currentDevice"), &currentDeviceIMP, "@@:");
        // The "q" encodes a 64-bit integer return, so it must stay in step with
        // UIUserInterfaceIdiom.
        objc::class_addMethod<UIUserInterfaceIdiom>(
            c, userInterfaceIdiomSelector(), &userInterfaceIdiomIMP, "q@:");
        return c;
    }();
    return cls;
}

Ref<UIDevice> UIDevice::currentDevice()
{
    // The Ref is never deleted, so the shared device stays valid even during static destruction at
    // exit.
    static auto* device = new Ref<UIDevice>(objc::alloc<UIDevice>(staticClass()));
    return *device;
}

UIUserInterfaceIdiom UIDevice::userInterfaceIdiom() const
{
    return device::DeviceFacts::idiom() == device::Idiom::Pad ? UIUserInterfaceIdiomPad
                                                              : UIUserInterfaceIdiomPhone;
}

bool UIDevice::respondsToSelector(SEL sel) const
{
    // The method is registered whatever the idiom, so the refusal must come before NSObject is
    // asked.
    if (sel == userInterfaceIdiomSelector() && device::DeviceFacts::idiom() == device::Idiom::None)
        return false;
    return NSObject::respondsToSelector(sel);
}

} // namespace uikit
