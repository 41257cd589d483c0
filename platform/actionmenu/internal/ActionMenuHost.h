#pragma once

// The ActionMenu host inside an app process. It adds registerAction:title:canPerform:forPlugin:
// to UIMenuController, loads every plug-in bundle of the device's plug-ins folder, and
// builds the selection menu for a responder from what the plug-ins registered.
//
// A plug-in bundle is "<root>/Library/ActionMenu/Plugins/<Name>.bundle/" holding the
// library "<Name>". Loading one runs its load-time initialisers, then the class-load
// methods of its categories (which register the plug-in's actions).
//
// Everything runs on the app's main thread.

#include "platform/device/ErrorOr.h"
#include "platform/uikit/UIMenuItem.h"

#include <filesystem>
#include <string>
#include <vector>

namespace actionmenu {

using objc::id;
using foundation::NSString;
using foundation::Ref;
using foundation::SEL;

// One registered action: the menu item (title, action selector, image), the selector
// that decides whether it is offered, and the plug-in that registered it.
struct Registration {
    Ref<uikit::UIMenuItem> item;
    SEL canPerform = nullptr;
    NSString plugin;
};

struct PluginLoad {
    std::filesystem::path bundle;
    std::string error; // empty when the plug-in loaded
};

class ActionMenuHost {
public:
    // Adds registerAction:title:canPerform:forPlugin: to UIMenuController (once per process).
    static void install();

    // Installs the host, then loads every "*.bundle" of the device's plug-ins folder, in
    // name order. A bundle that does not load is reported and skipped; so is one that is
    // not the person's (or root's) own or that others can change (its folder, its library
    // or the plug-ins folder: a symbolic link, another user's, writable by group or others).
    static std::vector<PluginLoad> loadPlugins();

    // Every registration so far, in registration order.
    static const std::vector<Registration>& registrations();

    // The entries offered for `responder`: each registration whose can-perform selector,
    // sent to the responder with `sender`, answers YES, in registration order. A
    // responder that does not answer a can-perform selector is not offered its entry.
    // The shared menu controller's items become the offered ones.
    static std::vector<Registration> menuForResponder(const id& responder, const id& sender);

    // Sends the entry's action selector to `responder` with `sender`, as a pick does.
    static void pickEntry(const Registration& entry, const id& responder, const id& sender);
};

// The selector the host adds to UIMenuController:
//   registerAction:title:canPerform:forPlugin:   id(SEL action, NSString title, SEL canPerform,
//                                                   NSString plugin)
// It answers the new menu item (a UIMenuItem), or nil when a selector is missing.

} // namespace actionmenu
