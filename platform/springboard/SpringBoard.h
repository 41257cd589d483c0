#pragma once

// SpringBoard: the application class of the system shell. Its lock state and the
// orientation of the app in front are device facts. A press of the Home button reaches
// _handleMenuButtonEvent; SpringBoard's own handling records it (with the time) so that
// `vellora screen` can show the last presses.
//
// Tweaks hook the runtime methods (init, _handleMenuButtonEvent); the C++ members below
// are SpringBoard's own implementations behind them. Main thread only.

#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIWindow.h"

#include <cstdint>
#include <deque>

namespace springboard {

using foundation::Class;
using objc::id;
using foundation::Ref;
using foundation::SEL;

struct MenuButtonPress {
    double uptime = 0; // seconds on the main run loop's clock
    double wallClock = 0; // seconds since 1970
};

class SpringBoard : public uikit::UIApplication {
public:
    static Class* staticClass();

    // SpringBoard's own init: readies the application object and shows the home screen,
    // a window at the normal level that is key.
    void init();
    const Ref<uikit::UIWindow>& homeScreenWindow() const { return m_homeScreenWindow; }
    bool isInitialised() const { return m_initialised; }

    // SpringBoard's own Home-button handling: records the press.
    void handleMenuButtonEvent();
    // The last presses that reached SpringBoard's own handling, oldest first.
    const std::deque<MenuButtonPress>& menuButtonPresses() const { return m_presses; }
    static constexpr std::size_t kKeptMenuButtonPresses = 10;

    bool isLocked() const; // device fact locked
    std::int32_t frontMostAppOrientation() const; // device fact frontAppOrientation

private:
    bool m_initialised = false;
    Ref<uikit::UIWindow> m_homeScreenWindow;
    std::deque<MenuButtonPress> m_presses;
};

// Selectors of SpringBoard, reachable by message send:
//   init                       id()    answers the receiver
//   _handleMenuButtonEvent     void()
//   isLocked                   bool()
//   _frontMostAppOrientation   std::int32_t()

} // namespace springboard
