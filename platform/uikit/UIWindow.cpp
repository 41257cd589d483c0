/*
 * Keeps the process-wide list of windows and the slot naming the key window, and ties each window
 * to its root controller. The list and the slot hold weak references, so neither keeps a window
 * alive. A window joins the list in initWithFrame, and allWindows drops the entries of dead ones.
 * Being key is recorded in the slot alone, so making one window key takes the role from the one
 * before.
 */
#include "platform/uikit/UIWindow.h"

#include "platform/uikit/UIViewController.h"

#include <algorithm>

namespace uikit {

namespace {

// The process's windows, in the order they were made; main thread only.
std::vector<objc::WeakRef<UIWindow>>& windowList()
{
    // Allocated once and never deleted, so the list stays usable while other static objects are
    // destroyed at exit.
    static auto* windows = new std::vector<objc::WeakRef<UIWindow>>;
    return *windows;
}

objc::WeakRef<UIWindow>& keyWindowSlot()
{
    static auto* key = new objc::WeakRef<UIWindow>;
    return *key;
}

UIWindow& window(const id& self)
{
    return static_cast<UIWindow&>(*self);
}

id initWithFrameIMP(const id& self, SEL, CGRect frame)
{
    window(self).initWithFrame(frame);
    // The receiver is handed back so that a chained alloc and init goes on with the same object.
    return self;
}

double windowLevelIMP(const id& self, SEL)
{
    return window(self).windowLevel();
}
void setWindowLevelIMP(const id& self, SEL, double level)
{
    window(self).setWindowLevel(level);
}
id keyWindowIMP(const id&, SEL)
{
    return UIWindow::keyWindow();
}
void makeKeyWindowIMP(const id& self, SEL)
{
    window(self).makeKeyWindow();
}
void makeKeyAndVisibleIMP(const id& self, SEL)
{
    window(self).makeKeyAndVisible();
}
bool isHiddenIMP(const id& self, SEL)
{
    return window(self).isHidden();
}
void setHiddenIMP(const id& self, SEL, bool hidden)
{
    window(self).setHidden(hidden);
}
id rootViewControllerIMP(const id& self, SEL)
{
    return window(self).rootViewController();
}

void setRootViewControllerIMP(const id& self, SEL, id controller)
{
    // An object that is no UIViewController casts to null, which leaves the window without a root
    // controller.
    window(self).setRootViewController(std::dynamic_pointer_cast<UIViewController>(controller));
}

id firstResponderIMP(const id& self, SEL)
{
    return window(self).firstResponder();
}

} // namespace

Class* UIWindow::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("UIWindow", UIView::staticClass());
        using objc::class_addMethod;
        using objc::sel_registerName;
        class_addMethod<id, CGRect>(c, sel_registerName("initWithFrame:"), &initWithFrameIMP, "@@:{CGRect}");
        class_addMethod<double>(c, sel_registerName("windowLevel"), &windowLevelIMP, "d@:");
        class_addMethod<void, double>(c, sel_registerName("setWindowLevel:"), &setWindowLevelIMP, "v@:d");
        // Registered on the metaclass because keyWindow is sent to the class itself, not to a
        // window.
        class_addMethod<id>(c->metaClass(), sel_registerName("keyWindow"), &keyWindowIMP, "@@:");
        class_addMethod<void>(c, sel_registerName("makeKeyWindow"), &makeKeyWindowIMP, "v@:");
        class_addMethod<void>(c, sel_registerName("makeKeyAndVisible"), &makeKeyAndVisibleIMP, "v@:");
        class_addMethod<bool>(c, sel_registerName("isHidden"), &isHiddenIMP, "c@:");
        class_addMethod<void, bool>(c, sel_registerName("setHidden:"), &setHiddenIMP, "v@:c");
        class_addMethod<id>(c, sel_registerName("rootViewController"), &rootViewControllerIMP, "@@:");
        class_addMethod<void, id>(
            c, sel_registerName("setRootViewController:"), &setRootViewControllerIMP, "v@:@");
        class_addMethod<id>(c, sel_registerName("firstResponder"), &firstResponderIMP, "@@:");
        return c;
    }();
    return cls;
}

Ref<UIWindow> UIWindow::windowWithFrame(CGRect frame)
{
    auto window = objc::alloc<UIWindow>(staticClass());
    window->initWithFrame(frame);
    return window;
}

void UIWindow::initWithFrame(CGRect frame)
{
    setFrame(frame);
    // A repeated init only changes the frame; a second entry would make allWindows return the
    // window twice.
    if (m_listed)
        return;
    m_listed = true;
    // Needs a window already owned by a Ref, so this cannot be called from a constructor.
    windowList().push_back(std::static_pointer_cast<UIWindow>(shared_from_this()));
}

void UIWindow::setHidden(bool hidden)
{
    m_hidden = hidden;
    // A window that no longer shows cannot keep the keyboard.
    if (hidden && isKeyWindow())
        keyWindowSlot().reset();
}

Ref<UIWindow> UIWindow::keyWindow()
{
    return keyWindowSlot().lock();
}

bool UIWindow::isKeyWindow() const
{
    return keyWindow().get() == this;
}

void UIWindow::makeKeyWindow()
{
    // Leaves m_hidden alone: a hidden window made key this way stays hidden.
    keyWindowSlot() = std::static_pointer_cast<UIWindow>(shared_from_this());
}

void UIWindow::makeKeyAndVisible()
{
    setHidden(false);
    makeKeyWindow();
}

void UIWindow::setRootViewController(Ref<UIViewController> controller)
{
    // The old root is unlinked before the new one is linked. In the other order, setting the same
    // controller again would leave it with no window.
    if (m_rootViewController)
        m_rootViewController->m_window.reset();
    m_rootViewController = std::move(controller);
    if (m_rootViewController)
        m_rootViewController->m_window = std::static_pointer_cast<UIWindow>(shared_from_this());
}

std::vector<Ref<UIWindow>> UIWindow::allWindows()
{
    auto& list = windowList();
    // With a list of A, a dead window and B, the list shrinks to A and B. The returned references
    // are strong, so those windows live at least as long as the result.
    std::erase_if(list, [](const auto& window) { return window.expired(); });
    std::vector<Ref<UIWindow>> windows;
    for (const auto& window : list)
        if (auto alive = window.lock())
            windows.push_back(std::move(alive));
    return windows;
}

} // namespace uikit
