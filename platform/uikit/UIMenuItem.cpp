/*
 * Makes menu entries and exposes them to message sends: each registered function casts the
 * receiver to a UIMenuItem and forwards to the C++ accessor, so both routes read and change the
 * same fields.
 */
#include "platform/uikit/UIMenuItem.h"

namespace uikit {

namespace {

UIMenuItem& item(const id& self)
{
    // The cast is unchecked: self must be non-null and a UIMenuItem.
    return static_cast<UIMenuItem&>(*self);
}

NSString titleIMP(const id& self, SEL)
{
    return item(self).title();
}
SEL actionIMP(const id& self, SEL)
{
    return item(self).action();
}
id imageIMP(const id& self, SEL)
{
    return item(self).image();
}
void setImageIMP(const id& self, SEL, id image)
{
    item(self).setImage(std::move(image));
}

} // namespace

Class* UIMenuItem::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIMenuItem", NSObject::staticClass());
        objc::class_addMethod<NSString>(c, objc::sel_registerName("title"), &titleIMP, "@@:");
        objc::class_addMethod<SEL>(c, objc::sel_registerName("action"), &actionIMP, ":@:");
        objc::class_addMethod<id>(c, objc::sel_registerName("image"), &imageIMP, "@@:");
        // The encoding lists the return type first, then the arguments: v for void, @ for self, :
        // for the selector, @ for the image.
        objc::class_addMethod<void, id>(c, objc::sel_registerName("setImage:"), &setImageIMP, "v@:@");
        return c;
    }();
    return cls;
}

Ref<UIMenuItem> UIMenuItem::menuItemWithTitle(NSString title, SEL action)
{
    return objc::alloc<UIMenuItem>(staticClass(), std::move(title), action);
}

} // namespace uikit
