/*
 * Makes a view's frame and background colour reachable by message send: every selector registered
 * in staticClass leads to a free function that casts the receiver and calls the matching C++
 * accessor.
 */
#include "platform/uikit/UIView.h"

namespace uikit {

namespace {

// The cast is unchecked, so these functions may be registered only on classes whose instances are
// UIView objects, and self must not be null.
UIView& view(const id& self)
{
    return static_cast<UIView&>(*self);
}

CGRect frameIMP(const id& self, SEL)
{
    return view(self).frame();
}
void setFrameIMP(const id& self, SEL, CGRect frame)
{
    view(self).setFrame(frame);
}
id backgroundColorIMP(const id& self, SEL)
{
    return view(self).backgroundColor();
}

void setBackgroundColorIMP(const id& self, SEL, id color)
{
    view(self).setBackgroundColor(std::dynamic_pointer_cast<UIColor>(color));
}

} // namespace

Class* UIView::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIView", UIResponder::staticClass());
        objc::class_addMethod<CGRect>(c, objc::sel_registerName("frame"), &frameIMP, "{CGRect}@:");
        objc::class_addMethod<void, CGRect>(
            c, objc::sel_registerName("setFrame:"), &setFrameIMP, "v@:{CGRect}");
        objc::class_addMethod<id>(c, objc::sel_registerName("backgroundColor"), &backgroundColorIMP, "@@:");
        objc::class_addMethod<void, id>(
            c, objc::sel_registerName("setBackgroundColor:"), &setBackgroundColorIMP, "v@:@");
        return c;
    }();
    return cls;
}

} // namespace uikit
