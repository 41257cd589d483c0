/*
 * Links controllers into chains of modal presentations and answers the matching selectors. A
 * presenter owns the controller it presents through m_presented, and the presented one points back
 * weakly through m_presenting, so the pair forms no ownership cycle. Presenting sets both links
 * and dismissing clears both, each before the appearance hook and the completion run. Dismissal
 * and the window lookup follow the back link towards the root when a controller has no answer of
 * its own.
 */
#include "platform/uikit/UIViewController.h"

#include "platform/uikit/UIScreen.h"
#include "platform/uikit/UIWindow.h"

namespace uikit {

namespace {

UIViewController& controller(const id& self)
{
    return static_cast<UIViewController&>(*self);
}

id viewIMP(const id& self, SEL)
{
    return controller(self).view();
}

void presentViewControllerIMP(const id& self, SEL, id presented, bool animated, CompletionBlock completion)
{
    controller(self).presentViewController(
        std::dynamic_pointer_cast<UIViewController>(presented), animated, std::move(completion));
}

void dismissViewControllerIMP(const id& self, SEL, bool animated, CompletionBlock completion)
{
    controller(self).dismissViewControllerAnimated(animated, std::move(completion));
}

id presentedViewControllerIMP(const id& self, SEL)
{
    return controller(self).presentedViewController();
}
id presentingViewControllerIMP(const id& self, SEL)
{
    return controller(self).presentingViewController();
}
bool shouldAutorotateIMP(const id& self, SEL)
{
    return controller(self).shouldAutorotate();
}

bool shouldAutorotateToInterfaceOrientationIMP(const id& self, SEL, std::int64_t orientation)
{
    return controller(self).shouldAutorotateToInterfaceOrientation(orientation);
}

} // namespace

Class* UIViewController::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIViewController", UIResponder::staticClass());
        using objc::class_addMethod;
        using objc::sel_registerName;
        class_addMethod<id>(c, sel_registerName("view"), &viewIMP, "@@:");
        // The type string gives the return type, the receiver and the selector, then the
        // arguments: here an object (@), a bool (c) and a block (@?). It has to match the template
        // arguments.
        class_addMethod<void, id, bool, CompletionBlock>(c,
            sel_registerName("presentViewController:animated:completion:"), &presentViewControllerIMP,
            "v@:@c@?");
        class_addMethod<void, bool, CompletionBlock>(c,
            sel_registerName("dismissViewControllerAnimated:completion:"), &dismissViewControllerIMP,
            "v@:c@?");
        class_addMethod<id>(
            c, sel_registerName("presentedViewController"), &presentedViewControllerIMP, "@@:");
        class_addMethod<id>(
            c, sel_registerName("presentingViewController"), &presentingViewControllerIMP, "@@:");
        class_addMethod<bool>(c, sel_registerName("shouldAutorotate"), &shouldAutorotateIMP, "c@:");
        class_addMethod<bool, std::int64_t>(c, sel_registerName("shouldAutorotateToInterfaceOrientation:"),
            &shouldAutorotateToInterfaceOrientationIMP, "c@:q");
        return c;
    }();
    return cls;
}

Ref<UIView> UIViewController::view()
{
    if (!m_view) {
        m_view = objc::alloc<UIView>(UIView::staticClass());
        // A new view covers the whole main screen. This runs only while m_view is null, so a frame
        // set later is kept.
        m_view->setFrame(UIScreen::mainScreen()->bounds());
    }
    return m_view;
}

void UIViewController::presentViewController(
    const Ref<UIViewController>& controller, bool animated, CompletionBlock completion)
{
    // The controller is also null when a message passes an object of another class, since the cast
    // in presentViewControllerIMP then fails. A refused presentation does not run its completion.
    if (!controller || controller.get() == this || m_presented || controller->m_presenting.lock())
        return;
    m_presented = controller;
    controller->m_presenting = std::static_pointer_cast<UIViewController>(shared_from_this());
    controller->m_presentedAnimated = animated;
    controller->viewDidAppear(animated);
    if (completion)
        completion();
}

void UIViewController::dismissViewControllerAnimated(bool animated, CompletionBlock completion)
{
    // If A presents B and B presents C, a dismissal sent to B removes C. Sent to B again, it finds
    // nothing presented and passes to A, which removes B. With neither link set, nothing happens
    // and the completion is not run.
    if (!m_presented) {
        if (auto presenter = m_presenting.lock())
            presenter->dismissViewControllerAnimated(animated, std::move(completion));
        return;
    }
    // The presented controller may have no other owner: keep it until it has heard.
    Ref<UIViewController> dismissed = std::move(m_presented);
    m_presented.reset();
    // Only this link is cut: a controller that the dismissed one presents itself stays linked to
    // it.
    dismissed->m_presenting.reset();
    dismissed->viewDidDisappear(animated);
    if (completion)
        completion();
}

Ref<UIWindow> UIViewController::window() const
{
    if (auto window = m_window.lock())
        return window;
    if (auto presenter = m_presenting.lock())
        return presenter->window();
    return nullptr;
}

} // namespace uikit
