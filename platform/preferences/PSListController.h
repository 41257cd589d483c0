#pragma once

// PSListController: a Preferences page built from a specifier list. The Settings app
// talks to a page only by message send, so a subclass defined at run time (a plug-in's
// pane) answers with its own methods:
//
//   init                                 id()
//   specifiers                           SpecifierList()
//   setSpecifiers:                       void(SpecifierList specifiers)
//   readPreferenceValue:                 std::optional<PlistValue>(id specifier)
//   setPreferenceValue:specifier:        void(std::optional<PlistValue> value, id specifier)
//   loadSpecifiersFromPlistName:target:  SpecifierList(NSString name, id target)
//
// The base class's own answers: `specifiers` gives the list held in `_specifiers` (empty
// when none), `setSpecifiers:` replaces it, `readPreferenceValue:` the specifier's "default", and
// `setPreferenceValue:specifier:` keeps nothing.
//
// Instances of a runtime subclass are PSListController objects: alloc<PSListController>(cls).

#include "platform/preferences/PSSpecifier.h"

#include <filesystem>
#include <vector>

namespace preferences {

using SpecifierList = std::vector<Ref<PSSpecifier>>;

class PSListController : public foundation::NSObject {
public:
    static Class* staticClass();

    // The folder of the bundle that holds the page's resources (its specifier lists).
    const std::filesystem::path& bundlePath() const { return m_bundlePath; }
    void setBundlePath(std::filesystem::path path) { m_bundlePath = std::move(path); }

    // loadSpecifiersFromPlistName:target: the specifiers of "<bundle>/<name>.plist", a
    // dictionary whose "items" array holds one dictionary per row or group. Entries of
    // the wrong shape are skipped; an unreadable list gives no specifiers.
    SpecifierList loadSpecifiersFromPlistName(const NSString& name, const id& target) const;

    // The page's rows and groups once they are built, as the Preferences framework keeps them.
    std::optional<SpecifierList> _specifiers;

private:
    std::filesystem::path m_bundlePath;
};

} // namespace preferences
