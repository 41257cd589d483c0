#pragma once

// UIViewController: manages a view and presents other controllers modally. Presentation
// holds the presented controller (a strong reference): a controller handed out without an
// owner stays alive while it is on the screen. The presenter is not owned by the
// presented controller.
//
// Animations take no time on the simulated device: a presentation or dismissal is done
// when the call returns, and its completion runs before the call returns.

#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIView.h"

#include <cstdint>
#include <functional>

namespace uikit {

class UIWindow;

// A block taking no arguments; empty for "no completion".
using CompletionBlock = std::function<void()>;

// Interface orientations, as the application object reports them.
inline constexpr std::int32_t UIInterfaceOrientationPortrait = 1;
inline constexpr std::int32_t UIInterfaceOrientationPortraitUpsideDown = 2;
inline constexpr std::int32_t UIInterfaceOrientationLandscapeRight = 3;
inline constexpr std::int32_t UIInterfaceOrientationLandscapeLeft = 4;

class UIViewController : public UIResponder {
public:
    static Class* staticClass();

    // The controller's view, made on first use (plain, no background colour).
    Ref<UIView> view();

    // Presents `controller` over this one; does nothing when this one presents another
    // already, or when `controller` is on the screen elsewhere.
    void presentViewController(
        const Ref<UIViewController>& controller, bool animated, CompletionBlock completion);
    // On a presenting controller: takes its presented controller off the screen. On a
    // presented one: asks its presenter to do so.
    void dismissViewControllerAnimated(bool animated, CompletionBlock completion);

    const Ref<UIViewController>& presentedViewController() const { return m_presented; }
    Ref<UIViewController> presentingViewController() const { return m_presenting.lock(); }
    // Whether the last presentation of this controller was animated.
    bool wasPresentedAnimated() const { return m_presentedAnimated; }

    // The window whose root is this controller, or its presenter's; null when off screen.
    Ref<UIWindow> window() const;

    virtual bool shouldAutorotate() const { return true; }
    // The base answers YES for portrait only.
    virtual bool shouldAutorotateToInterfaceOrientation(std::int64_t orientation) const
    {
        return orientation == UIInterfaceOrientationPortrait;
    }

    // Called on the presented controller once it is on the screen, and once it is off.
    virtual void viewDidAppear(bool animated) { }
    virtual void viewDidDisappear(bool animated) { }

private:
    friend class UIWindow;

    Ref<UIView> m_view;
    Ref<UIViewController> m_presented;
    objc::WeakRef<UIViewController> m_presenting;
    objc::WeakRef<UIWindow> m_window;
    bool m_presentedAnimated = false;
};

// Selectors of UIViewController, reachable by message send:
//   view                                         id()
//   presentViewController:animated:completion:   void(id, bool, CompletionBlock)
//   dismissViewControllerAnimated:completion:    void(bool, CompletionBlock)
//   presentedViewController                      id()
//   presentingViewController                     id()
//   shouldAutorotate                             bool()
//   shouldAutorotateToInterfaceOrientation:      bool(std::int64_t)

} // namespace uikit
