// loadSpecifiersFromPlistName:target: over arbitrary bytes in a bundle's specifier list,
// as the plug-in's pane builds its page from its list "Vellora" (the Preferences
// framework's loading of any page's list, then titles from the Settings app's tables and
// the footer), and reads the value of every row.

#include "fuzz/FuzzDevice.h"
#include "fuzz/Unfolding.h"
#include "platform/preferences/PSListController.h"

#include <cstdint>

namespace {

using objc::id;
using objc::sel_registerName;
using preferences::PSListController;
using preferences::SpecifierList;

std::filesystem::path s_bundle;

void touch(const SpecifierList& specifiers)
{
    for (const auto& specifier : specifiers) {
        volatile std::size_t seen = specifier->name().length() + specifier->cellType().length();
        (void)seen;
        (void)specifier->target();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto root = vellora::fuzz::makeThrowAwayDevice();
    vellora::fuzz::loadPlugin();
    if (!objc::objc_getClass("VelloraPrefsController"))
        vellora::fuzz::giveUp("the plug-in defines no VelloraPrefsController");
    s_bundle = root / "fuzz-bundle";
    std::filesystem::create_directories(s_bundle);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (vellora::fuzz::unfoldsAtLength({ data, size }))
        return -1;
    vellora::fuzz::writeFile(s_bundle / "Vellora.plist", data, size);

    auto pane = objc::alloc<PSListController>(objc::objc_getClass("VelloraPrefsController"));
    pane->setBundlePath(s_bundle);
    id initialised = objc::msgSend<id()>(pane, sel_registerName("init"));
    if (!initialised)
        return 0;
    auto specifiers = objc::msgSend<SpecifierList()>(initialised, sel_registerName("specifiers"));
    touch(specifiers);
    for (const auto& specifier : specifiers)
        (void)objc::msgSend<std::optional<foundation::PlistValue>(id)>(
            initialised, sel_registerName("readPreferenceValue:"), specifier);
    return 0;
}
