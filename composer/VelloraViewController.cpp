/*
 * Defines the runtime class behind the compose window's root controller and connects its selectors
 * to C++ code. The rotation selectors go through plain functions to the C++ methods, while the two
 * delegate callbacks ignore their arguments and schedule the window's dismissal.
 */
#include "composer/VelloraViewController.h"

#include "composer/ComposeWindow.h"
#include "platform/uikit/UIApplication.h"

namespace vellora::composer {

namespace {

VelloraViewController& controller(const id& self)
{
    // The cast is unchecked. It holds because these functions are added to this class alone, whose
    // instances create() makes as VelloraViewController.
    return static_cast<VelloraViewController&>(*self);
}

bool shouldAutorotateToInterfaceOrientationIMP(const id& self, objc::SEL, std::int64_t orientation)
{
    return controller(self).shouldAutorotateToInterfaceOrientation(orientation);
}

bool shouldAutorotateIMP(const id& self, objc::SEL)
{
    return controller(self).shouldAutorotate();
}

// The compose callbacks: whatever became of the mail or message, the window closes. The
// composer stays presented, and its slot set, until dismissVelloraWindow runs.
void mailComposeControllerDidFinishIMP(const id&, objc::SEL, id, std::int32_t, id)
{
    // The callback is given no application object, so the shared one is fetched for the dismissal.
    scheduleWindowDismissal(uikit::UIApp());
}

void messageComposeViewControllerDidFinishIMP(const id&, objc::SEL, id, std::int32_t)
{
    scheduleWindowDismissal(uikit::UIApp());
}

} // namespace

Class* VelloraViewController::staticClass()
{
    // The static initializer runs once, so the class is defined and given its methods a single
    // time, before its first use.
    static Class* cls = [] {
        Class* c = objc::objc_defineClass("VelloraViewController", UIViewController::staticClass());
        using objc::class_addMethod;
        using objc::sel_registerName;
        // The type string has to agree with the function: a char-sized bool result, then self, the
        // selector and a 64-bit integer.
        class_addMethod<bool, std::int64_t>(c, sel_registerName("shouldAutorotateToInterfaceOrientation:"),
            &shouldAutorotateToInterfaceOrientationIMP, "c@:q");
        class_addMethod<bool>(c, sel_registerName("shouldAutorotate"), &shouldAutorotateIMP, "c@:");
        // Here the encoding reads as no result, self, the selector, an object, a 32-bit integer
        // and an object.
        class_addMethod<void, id, std::int32_t, id>(c,
            sel_registerName("mailComposeController:didFinishWithResult:error:"),
            &mailComposeControllerDidFinishIMP, "v@:@i@");
        class_addMethod<void, id, std::int32_t>(c,
            sel_registerName("messageComposeViewController:didFinishWithResult:"),
            &messageComposeViewControllerDidFinishIMP, "v@:@i");
        return c;
    }();
    return cls;
}

Ref<VelloraViewController> VelloraViewController::create()
{
    return objc::alloc<VelloraViewController>(staticClass());
}

} // namespace vellora::composer
