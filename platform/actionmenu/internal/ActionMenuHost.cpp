/*
 * Keeps one process-wide list of menu actions that plug-ins fill through a method added to
 * UIMenuController. Loading a bundle runs its code, which calls that method and appends to the
 * list; building a menu later filters the list by asking the responder. The list only grows, and
 * its order carries through to the menu.
 */
#include "platform/actionmenu/internal/ActionMenuHost.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/OwnedFiles.h"
#include "platform/objc/internal/ImageLoader.h"
#include "platform/uikit/UIMenuController.h"

#include <algorithm>

namespace actionmenu {

namespace {

std::vector<Registration>& registrationList()
{
    // Allocated once and never deleted, so the list stays valid even while other statics are
    // destroyed at exit.
    static auto* list = new std::vector<Registration>;
    return *list;
}

id registerActionIMP(const id&, SEL, SEL action, NSString title, SEL canPerform, NSString plugin)
{
    if (!action || !canPerform)
        return nullptr;
    auto item = uikit::UIMenuItem::menuItemWithTitle(std::move(title), action);
    registrationList().push_back({ item, canPerform, std::move(plugin) });
    return item;
}

// Why a plug-in may not be loaded: it (its folder or its library) is not the person's (or
// root's) own, or others can change it; nothing when it may.
std::optional<std::string> untrusted(const std::filesystem::path& bundle)
{
    // The plug-ins folder is checked too, since whoever can write there could swap the whole
    // bundle. For "Foo.bundle" the library is "Foo.bundle/Foo".
    for (const auto& path : { bundle.parent_path(), bundle, bundle / bundle.stem() }) {
        if (auto why = device::whyNotOwn(path, device::Owners::PersonOrRoot))
            return "skipped: " + path.string() + " " + *why
                + "; only plug-ins of yours (or root's) that nobody else can change are loaded";
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> pluginBundles()
{
    std::vector<std::filesystem::path> bundles;
    std::error_code error;
    auto folder = device::DeviceRoot::resolve(device::paths::actionMenuPlugins);
    // With the error code passed, a folder that cannot be opened gives an empty range instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // symlink_status does not follow links, so a linked bundle stays listed and reaches the
        // ownership check, while a plain file is dropped silently.
        if (entry.path().extension() == ".bundle"
            && entry.symlink_status(error).type() != std::filesystem::file_type::regular)
            bundles.push_back(entry.path());
    }
    // Directory order is unspecified; sorting fixes the load order, and with it the order of menu
    // entries.
    std::sort(bundles.begin(), bundles.end());
    return bundles;
}

} // namespace

void ActionMenuHost::install()
{
    static bool installed = [] {
        // The encoding reads: returns an object; receiver and selector; then action, title,
        // canPerform and plugin as ":@:@". It must change together with the template arguments.
        objc::class_addMethod<id, SEL, NSString, SEL, NSString>(uikit::UIMenuController::staticClass(),
            objc::sel_registerName("registerAction:title:canPerform:forPlugin:"), &registerActionIMP,
            "@@::@:@");
        return true;
    }();
    (void)installed;
}

std::vector<PluginLoad> ActionMenuHost::loadPlugins()
{
    // Must come first: plug-ins call the added method while they load.
    install();
    std::vector<PluginLoad> loads;
    for (const auto& bundle : pluginBundles()) {
        if (auto refused = untrusted(bundle)) {
            loads.push_back({ bundle, *refused });
            continue;
        }
        auto executable = bundle / bundle.stem();
        auto loaded = objc::objc_loadImage(executable);
        loads.push_back({ bundle, loaded ? std::string() : loaded.error().message });
    }
    return loads;
}

const std::vector<Registration>& ActionMenuHost::registrations()
{
    return registrationList();
}

std::vector<Registration> ActionMenuHost::menuForResponder(const id& responder, const id& sender)
{
    std::vector<Registration> offered;
    std::vector<Ref<uikit::UIMenuItem>> items;
    if (responder) {
        for (const auto& entry : registrationList()) {
            if (!responder->respondsToSelector(entry.canPerform))
                continue;
            if (objc::msgSend<bool(id)>(responder, entry.canPerform, sender)) {
                offered.push_back(entry);
                items.push_back(entry.item);
            }
        }
    }
    // Set even when nothing is offered, so a null responder clears the previous menu.
    uikit::UIMenuController::sharedMenuController()->setMenuItems(std::move(items));
    return offered;
}

void ActionMenuHost::pickEntry(const Registration& entry, const id& responder, const id& sender)
{
    SEL action = entry.item->action();
    // Offering an entry tested only its canPerform selector, so the action itself is tested here;
    // an unanswered one does nothing.
    if (responder && responder->respondsToSelector(action))
        objc::msgSend<void(id)>(responder, action, sender);
}

} // namespace actionmenu
