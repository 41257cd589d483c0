#pragma once

// UIWindow: a view at a level of its own above the apps, with a root view controller.
// One window of the process is the key window; it gets the keyboard.
//
// The process keeps a list of its windows for the screen (weakly: a window that nobody
// holds any more is gone from the screen). Windows start hidden, as on the phone.
// Everything here belongs to the main thread.

#include "platform/uikit/UIView.h"

#include <vector>

namespace uikit {

class UIViewController;

using UIWindowLevel = double;
inline constexpr UIWindowLevel UIWindowLevelNormal = 0;
inline constexpr UIWindowLevel UIWindowLevelStatusBar = 1000;
inline constexpr UIWindowLevel UIWindowLevelAlert = 2000;

class UIWindow : public UIView {
public:
    static Class* staticClass();

    // A new window covering `frame`, hidden, at the normal level, listed on the screen.
    static Ref<UIWindow> windowWithFrame(CGRect frame);
    // initWithFrame: on an instance made with alloc: sets the frame, lists the window.
    void initWithFrame(CGRect frame);

    UIWindowLevel windowLevel() const { return m_level; }
    void setWindowLevel(UIWindowLevel level) { m_level = level; }

    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);

    // The key window of the process, or null.
    static Ref<UIWindow> keyWindow();
    bool isKeyWindow() const;
    void makeKeyWindow();
    // Shows the window and makes it key.
    void makeKeyAndVisible();

    // The window holds its root view controller.
    const Ref<UIViewController>& rootViewController() const { return m_rootViewController; }
    void setRootViewController(Ref<UIViewController> controller);

    // The responder that has the keyboard in this window, or null. Not owned.
    Ref<UIResponder> firstResponder() const { return m_firstResponder.lock(); }
    // What becomeFirstResponder does on the phone: `responder` takes the keyboard here.
    void setFirstResponder(const Ref<UIResponder>& responder) { m_firstResponder = responder; }

    // Every window of the process still alive, in the order they were made.
    static std::vector<Ref<UIWindow>> allWindows();

private:
    UIWindowLevel m_level = UIWindowLevelNormal;
    bool m_hidden = true;
    bool m_listed = false;
    Ref<UIViewController> m_rootViewController;
    objc::WeakRef<UIResponder> m_firstResponder;
};

// Selectors of UIWindow, reachable by message send:
//   initWithFrame:           id(CGRect)       answers the window
//   windowLevel              double()
//   setWindowLevel:          void(double)
//   keyWindow (class)        id()
//   makeKeyWindow            void()
//   makeKeyAndVisible        void()
//   isHidden                 bool()
//   setHidden:               void(bool)
//   rootViewController       id()
//   setRootViewController:   void(id)         (an object that is no view controller clears it)
//   firstResponder           id()

} // namespace uikit
