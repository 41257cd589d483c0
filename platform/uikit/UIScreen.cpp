/*
 * Describes the one main screen, to C++ callers and through message sends alike. The bounds are
 * fixed in points while the scale comes from the device facts, so a size in pixels needs both.
 */
#include "platform/uikit/UIScreen.h"

#include "platform/devicefacts/DeviceFacts.h"

namespace uikit {

namespace {

id mainScreenIMP(const id&, SEL)
{
    return UIScreen::mainScreen();
}
CGRect boundsIMP(const id& self, SEL)
{
    return static_cast<UIScreen&>(*self).bounds();
}
double scaleIMP(const id& self, SEL)
{
    return static_cast<UIScreen&>(*self).scale();
}

} // namespace

Class* UIScreen::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIScreen", NSObject::staticClass());
        objc::class_addMethod<id>(
            c->metaClass(), objc::sel_registerName("mainScreen"), &mainScreenIMP, "@@:");
        objc::class_addMethod<CGRect>(c, objc::sel_registerName("bounds"), &boundsIMP, "{CGRect}@:");
        objc::class_addMethod<double>(c, objc::sel_registerName("scale"), &scaleIMP, "d@:");
        return c;
    }();
    return cls;
}

Ref<UIScreen> UIScreen::mainScreen()
{
    // Made on the first call and shared by every later one.
    static const Ref<UIScreen> screen = objc::alloc<UIScreen>(staticClass());
    return screen;
}

// A phone of the iOS 7 years: 4-inch screen, portrait, in points.
CGRect UIScreen::bounds() const
{
    // Points, not pixels: at a scale of 2 this would be 640 x 1136 pixels.
    return CGRectMake(0, 0, 320, 568);
}

double UIScreen::scale() const
{
    // Asked for on each call; the screen keeps no copy of its own.
    return device::DeviceFacts::screenScale();
}

} // namespace uikit
