/*
 * Holds the process's one application slot and the runtime methods that read it and the status-bar
 * orientation. Startup code must call setUIApp first; until then UIApp and sharedApplication
 * answer nil.
 */
#include "platform/uikit/UIApplication.h"

namespace uikit {

namespace {

id& applicationObject()
{
    // Allocated and never deleted, so no destructor runs at exit and late users still find the
    // slot valid.
    static auto* application = new id; // held for the life of the process
    return *application;
}

id sharedApplicationIMP(const id&, SEL)
{
    return UIApp();
}

std::int32_t statusBarOrientationIMP(const id& self, SEL)
{
    return static_cast<UIApplication&>(*self).statusBarOrientation();
}

void setStatusBarOrientationIMP(const id& self, SEL, std::int32_t orientation)
{
    static_cast<UIApplication&>(*self).setStatusBarOrientation(orientation);
}

} // namespace

Class* UIApplication::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIApplication", UIResponder::staticClass());
        objc::class_addMethod<id>(
            c->metaClass(), objc::sel_registerName("sharedApplication"), &sharedApplicationIMP, "@@:");
        objc::class_addMethod<std::int32_t>(
            c, objc::sel_registerName("statusBarOrientation"), &statusBarOrientationIMP, "i@:");
        objc::class_addMethod<void, std::int32_t>(
            c, objc::sel_registerName("setStatusBarOrientation:"), &setStatusBarOrientationIMP, "v@:i");
        return c;
    }();
    return cls;
}

id UIApp()
{
    return applicationObject();
}

// Replaces the slot's strong reference, so the former application object is released here unless
// held elsewhere.
void setUIApp(const id& application)
{
    applicationObject() = application;
}

} // namespace uikit
