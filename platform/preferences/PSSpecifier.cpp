/*
 * Keeps a row's or group's list entry as a property dictionary and exposes four accessors as
 * runtime methods that cast the receiver and forward to the C++ members. Types are checked when a
 * specifier is made from an entry; later writes are not checked, so string reads test the type
 * again. The name starts as the label but is stored apart, so changing one leaves the other as it
 * was.
 */
#include "platform/preferences/PSSpecifier.h"

#include <array>

namespace preferences {

namespace {

// The cast is unchecked: `self` must be non-null and a PSSpecifier object.
PSSpecifier& specifier(const id& self)
{
    return static_cast<PSSpecifier&>(*self);
}

NSString nameIMP(const id& self, SEL)
{
    return specifier(self).name();
}
void setNameIMP(const id& self, SEL, NSString name)
{
    specifier(self).setName(std::move(name));
}

// Answers a copy, so the sender holds no pointer into the dictionary that a later set could
// invalidate.
std::optional<PlistValue> propertyForKeyIMP(const id& self, SEL, NSString key)
{
    const PlistValue* value = specifier(self).propertyForKey(key);
    return value ? std::optional<PlistValue>(*value) : std::nullopt;
}

void setPropertyForKeyIMP(const id& self, SEL, std::optional<PlistValue> value, NSString key)
{
    specifier(self).setPropertyForKey(std::move(value), key);
}

const NSString kCell = u"cell";
const NSString kLabel = u"label";

// The properties the framework reads itself, with the type each must have.
const std::array<NSString, 5> kStringProperties = { u"cell", u"label", u"key", u"id", u"footerText" };
const std::array<NSString, 1> kBooleanProperties = { u"isNumeric" };

// An absent optional property passes, but a present one of the wrong type refuses the whole entry.
// With "cell" a string and "label" the number 5, objectForKey finds the label, stringForKey does
// not, and the answer is false.
bool hasExpectedTypes(const PlistValue& entry)
{
    if (!entry.stringForKey(kCell))
        return false;
    for (const auto& key : kStringProperties) {
        if (entry.objectForKey(key) && !entry.stringForKey(key))
            return false;
    }
    for (const auto& key : kBooleanProperties) {
        if (const PlistValue* value = entry.objectForKey(key); value && !value->boolean())
            return false;
    }
    return true;
}

} // namespace

Class* PSSpecifier::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("PSSpecifier", NSObject::staticClass());
        objc::class_addMethod<NSString>(c, objc::sel_registerName("name"), &nameIMP, "@@:");
        objc::class_addMethod<void, NSString>(c, objc::sel_registerName("setName:"), &setNameIMP, "v@:@");
        objc::class_addMethod<std::optional<PlistValue>, NSString>(
            c, objc::sel_registerName("propertyForKey:"), &propertyForKeyIMP, "@@:@");
        objc::class_addMethod<void, std::optional<PlistValue>, NSString>(
            c, objc::sel_registerName("setProperty:forKey:"), &setPropertyForKeyIMP, "v@:@@");
        return c;
    }();
    return cls;
}

Ref<PSSpecifier> PSSpecifier::specifierWithEntry(const PlistValue& entry, const id& target)
{
    if (!entry.dictionary() || !hasExpectedTypes(entry))
        return nullptr;
    auto result = objc::alloc<PSSpecifier>(staticClass());
    result->m_properties = *entry.dictionary();
    if (const NSString* label = entry.stringForKey(kLabel))
        result->m_name = *label;
    // Held weakly, because a controller can own its specifiers in `_specifiers` and a strong
    // reference back would keep both alive.
    result->m_target = target;
    return result;
}

// The pointer leads into m_properties, so do not keep it across a setPropertyForKey of the same
// key.
const PlistValue* PSSpecifier::propertyForKey(const NSString& key) const
{
    auto it = m_properties.find(key);
    return it == m_properties.end() ? nullptr : &it->second;
}

const NSString* PSSpecifier::stringPropertyForKey(const NSString& key) const
{
    const PlistValue* value = propertyForKey(key);
    return value ? value->string() : nullptr;
}

void PSSpecifier::setPropertyForKey(std::optional<PlistValue> value, const NSString& key)
{
    if (value)
        m_properties[key] = std::move(*value);
    else
        m_properties.erase(key);
}

// Empty when "cell" was removed or replaced by a non-string after creation.
NSString PSSpecifier::cellType() const
{
    const NSString* cell = stringPropertyForKey(kCell);
    return cell ? *cell : NSString();
}

} // namespace preferences
