/*
 * Connects the runtime class "UIResponder" to the C++ virtual methods. Each bridging function
 * casts the receiver and makes a virtual call, so a message sent to a derived view runs that
 * view's override.
 */
#include "platform/uikit/UIResponder.h"

#include "platform/uikit/UIPasteboard.h"

namespace uikit {

namespace {

void copyIMP(const id& self, SEL, id sender)
{
    // Stays in place until copy() returns, so it spans any pasteboard write the override makes.
    UIPasteboard::CopyScope copying;
    static_cast<UIResponder&>(*self).copy(sender);
}

bool canPerformActionIMP(const id& self, SEL, SEL action, id sender)
{
    return static_cast<UIResponder&>(*self).canPerformAction(action, sender);
}

bool resignFirstResponderIMP(const id& self, SEL) { return static_cast<UIResponder&>(*self).resignFirstResponder(); }

} // namespace

Class* UIResponder::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIResponder", NSObject::staticClass());
        objc::class_addMethod<void, id>(c, objc::sel_registerName("copy:"), &copyIMP, "v@:@");
        // In "c@::@" the first "@:" is the receiver and the selector sent; the second ":@" is
        // action and sender.
        objc::class_addMethod<bool, SEL, id>(c, objc::sel_registerName("canPerformAction:withSender:"),
            &canPerformActionIMP, "c@::@");
        objc::class_addMethod<bool>(c, objc::sel_registerName("resignFirstResponder"), &resignFirstResponderIMP, "c@:");
        return c;
    }();
    return cls;
}

} // namespace uikit
