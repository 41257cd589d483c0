/*
 * Registers the menu controller's runtime class and keeps the one instance that C++ callers and
 * message senders share.
 */
#include "platform/uikit/UIMenuController.h"

namespace uikit {

namespace {

id sharedMenuControllerIMP(const id&, SEL)
{
    return UIMenuController::sharedMenuController();
}

} // namespace

Class* UIMenuController::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIMenuController", NSObject::staticClass());
        // Added to the metaclass, so the class itself answers the selector.
        objc::class_addMethod<id>(
            c->metaClass(), objc::sel_registerName("sharedMenuController"), &sharedMenuControllerIMP, "@@:");
        return c;
    }();
    return cls;
}

Ref<UIMenuController> UIMenuController::sharedMenuController()
{
    // The heap-held Ref is never deleted, so the controller stays valid during static destruction.
    static auto* shared = new Ref<UIMenuController>(objc::alloc<UIMenuController>(staticClass()));
    return *shared;
}

} // namespace uikit
