#pragma once

// PSSpecifier: one row or group of a Preferences page. It keeps the entry of the
// specifier list it came from as its properties ("cell", "key", "default", "id",
// "label", "footerText", ...), a name (the row's label) and the controller it belongs to.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/PlistValue.h"

#include <optional>

namespace preferences {

using foundation::Class;
using objc::id;
using foundation::NSString;
using foundation::PlistValue;
using foundation::Ref;
using foundation::SEL;

class PSSpecifier : public foundation::NSObject {
public:
    static Class* staticClass();

    // A specifier made from one entry of a specifier list: a dictionary with a string
    // "cell" and, where present, string "label", "key", "id", "footerText" and boolean
    // "isNumeric". Null for an entry that is anything else.
    static Ref<PSSpecifier> specifierWithEntry(const PlistValue& entry, const id& target);

    const NSString& name() const { return m_name; }
    void setName(NSString name) { m_name = std::move(name); }

    // propertyForKey: the value, or null when the specifier has none.
    const PlistValue* propertyForKey(const NSString& key) const;
    // The property as a string, or null when absent or of another type.
    const NSString* stringPropertyForKey(const NSString& key) const;
    // setProperty:forKey: none removes the property.
    void setPropertyForKey(std::optional<PlistValue> value, const NSString& key);

    // The cell kind ("PSGroupCell", "PSSwitchCell", "PSEditTextCell", ...).
    NSString cellType() const;
    // The controller the specifier list was loaded for (not owned).
    id target() const { return m_target.lock(); }

    PSSpecifier() = default;

private:
    NSString m_name;
    PlistValue::Dictionary m_properties;
    foundation::WeakRef<objc::Object> m_target;
};

// Selectors of PSSpecifier, reachable by message send:
//   name                     NSString()
//   setName:                 void(NSString)
//   propertyForKey:          std::optional<PlistValue>(NSString)
//   setProperty:forKey:      void(std::optional<PlistValue>, NSString)

} // namespace preferences
