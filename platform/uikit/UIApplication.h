#pragma once

// UIApplication: the application object of a process, reachable as UIApp once the process
// has made it. It carries the status-bar orientation.

#include "platform/uikit/UIResponder.h"

#include <cstdint>

namespace uikit {

class UIApplication : public UIResponder {
public:
    static Class* staticClass();

    std::int32_t statusBarOrientation() const { return m_statusBarOrientation; }
    void setStatusBarOrientation(std::int32_t orientation) { m_statusBarOrientation = orientation; }

private:
    std::int32_t m_statusBarOrientation = 1; // portrait
};

// The application object of the process, or nil before setUIApp. The process holds it
// for its whole life.
id UIApp();
void setUIApp(const id& application);

// Selectors of UIApplication, reachable by message send:
//   sharedApplication (class)   id()           UIApp
//   statusBarOrientation        std::int32_t()
//   setStatusBarOrientation:    void(std::int32_t)

} // namespace uikit
