#include "platform/preferences/PSListController.h"

#include "platform/foundation/internal/PlistIO.h"

namespace preferences {

namespace {

// The cast is unchecked: an object given this runtime class, or a subclass of it, must have been
// allocated as a PSListController or a type derived from it.
PSListController& controller(const id& self)
{
    return static_cast<PSListController&>(*self);
}

// Specifier lists are small; anything larger is no specifier list.
constexpr foundation::PlistLimits kSpecifierListLimits { 16, std::size_t(1) << 20 };

id initIMP(const id& self, SEL)
{
    return self;
}

SpecifierList specifiersIMP(const id& self, SEL)
{
    // A list never set and one set to empty look the same to the sender. Nothing is loaded here.
    return controller(self)._specifiers.value_or(SpecifierList());
}

void setSpecifiersIMP(const id& self, SEL, SpecifierList specifiers)
{
    controller(self)._specifiers = std::move(specifiers);
}

std::optional<PlistValue> readPreferenceValueIMP(const id&, SEL, id specifier)
{
    // The class check must come before the cast below, since the sender may pass any object.
    if (!specifier || !specifier->isKindOfClass(PSSpecifier::staticClass()))
        return std::nullopt;
    const PlistValue* fallback = static_cast<PSSpecifier&>(*specifier).propertyForKey(u"default");
    return fallback ? std::optional<PlistValue>(*fallback) : std::nullopt;
}

void setPreferenceValueIMP(const id&, SEL, std::optional<PlistValue>, id)
{
}

SpecifierList loadSpecifiersIMP(const id& self, SEL, NSString name, id target)
{
    return controller(self).loadSpecifiersFromPlistName(name, target);
}

} // namespace

Class* PSListController::staticClass()
{
    // Runs once, on the first call; later calls return the same class with its methods in place.
    static Class* cls = [] {
        Class* c = foundation::defineClass("PSListController", NSObject::staticClass());
        objc::class_addMethod<id>(c, objc::sel_registerName("init"), &initIMP, "@@:");
        objc::class_addMethod<SpecifierList>(c, objc::sel_registerName("specifiers"), &specifiersIMP, "@@:");
        objc::class_addMethod<void, SpecifierList>(
            c, objc::sel_registerName("setSpecifiers:"), &setSpecifiersIMP, "v@:@");
        // The template arguments become the recorded signature. A send must state exactly
        // std::optional<PlistValue>(id), or it aborts.
        objc::class_addMethod<std::optional<PlistValue>, id>(
            c, objc::sel_registerName("readPreferenceValue:"), &readPreferenceValueIMP, "@@:@");
        objc::class_addMethod<void, std::optional<PlistValue>, id>(
            c, objc::sel_registerName("setPreferenceValue:specifier:"), &setPreferenceValueIMP, "v@:@@");
        objc::class_addMethod<SpecifierList, NSString, id>(
            c, objc::sel_registerName("loadSpecifiersFromPlistName:target:"), &loadSpecifiersIMP, "@@:@@");
        return c;
    }();
    return cls;
}

// The name "Root" reads Root.plist under m_bundlePath. A refused name, an unreadable file and a
// missing items array each give an empty list, so the caller cannot tell them apart.
SpecifierList PSListController::loadSpecifiersFromPlistName(const NSString& name, const id& target) const
{
    SpecifierList specifiers;
    if (name.isEmpty() || name.containsString(u"/"))
        return specifiers; // a list of this very bundle, never a path
    auto list
        = foundation::readPlistFile(m_bundlePath / (name.UTF8String() + ".plist"), kSpecifierListLimits);
    if (!list)
        return specifiers;
    const PlistValue::Array* items = list->arrayForKey(u"items");
    if (!items)
        return specifiers;
    for (const auto& entry : *items) {
        // An entry that yields no specifier is skipped, so the result can be shorter than items
        // but keeps its order.
        if (auto specifier = PSSpecifier::specifierWithEntry(entry, target))
            specifiers.push_back(std::move(specifier));
    }
    return specifiers;
}

} // namespace preferences
