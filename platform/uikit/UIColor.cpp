/*
 * Creates colour objects and shares a single transparent one between C++ callers and the
 * clearColor class method.
 */
#include "platform/uikit/UIColor.h"

namespace uikit {

namespace {

id clearColorIMP(const id&, SEL)
{
    return UIColor::clearColor();
}

} // namespace

Class* UIColor::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIColor", NSObject::staticClass());
        objc::class_addMethod<id>(
            c->metaClass(), objc::sel_registerName("clearColor"), &clearColorIMP, "@@:");
        return c;
    }();
    return cls;
}

// Components are stored as given, without clamping to 0 to 1.
Ref<UIColor> UIColor::colorWithRed(double red, double green, double blue, double alpha)
{
    auto color = objc::alloc<UIColor>(staticClass());
    color->m_red = red;
    color->m_green = green;
    color->m_blue = blue;
    color->m_alpha = alpha;
    return color;
}

Ref<UIColor> UIColor::clearColor()
{
    // Made on first use and then shared, so repeated calls answer the same object.
    static const Ref<UIColor> clear = colorWithRed(0, 0, 0, 0);
    return clear;
}

} // namespace uikit
