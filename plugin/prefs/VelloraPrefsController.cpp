// VelloraPrefsController: the plug-in's page in the Settings app, a runtime subclass of
// PSListController defined when the bundle is loaded. Its rows come from the bundle's
// specifier list "Vellora"; every read and every change goes to the host's settings file,
// and every change is announced with the host's change notification.

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NSBundle.h"
#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/PlistIO.h"
#include "platform/preferences/PSListController.h"
#include "plugin/ActionMenu.h"
#include "plugin/Settings.h"
#include "shared/Names.h"

#include <optional>

namespace vellora::plugin {

namespace {

using foundation::id;
using foundation::NSString;
using foundation::PlistValue;
using foundation::SEL;
using preferences::PSListController;
using preferences::PSSpecifier;
using preferences::SpecifierList;

const NSString kSpecifierListName = u"Vellora";
const NSString kFooterGroupId = u"VelloraGroup";
const NSString kKeyProperty = u"key";
const NSString kDefaultProperty = u"default";
const NSString kIdProperty = u"id";
const NSString kFooterTextProperty = u"footerText";

// The notice under the group: a single year in the year of release, a range after it.
const NSString kFirstYear = u"2014";
const NSString kSingleYearNotice = u"© 2014 Tarnwick";
const NSString kRangeNotice = u"© 2014-%@ Tarnwick";

PSSpecifier* asSpecifier(const id& object)
{
    if (!object || !object->isKindOfClass(PSSpecifier::staticClass()))
        return nullptr;
    return static_cast<PSSpecifier*>(object.get());
}

// The action row whose enable key is `key`, or null.
const ActionRow* actionForEnableKey(const NSString& key)
{
    for (const auto& row : actionTable()) {
        if (row.enableKey == key)
            return &row;
    }
    return nullptr;
}

NSString footerNotice()
{
    auto formatter = foundation::NSDateFormatter::create();
    formatter->setDateFormat(u"yyyy");
    NSString year = formatter->stringFromDate(foundation::NSDate::date());
    if (year == kFirstYear)
        return kSingleYearNotice;
    return NSString::stringWithFormat(kRangeNotice, { year });
}

SpecifierList specifiersIMP(const id& self, SEL)
{
    static const SEL loadSpecifiers = objc::sel_registerName("loadSpecifiersFromPlistName:target:");
    auto& controller = static_cast<PSListController&>(*self);
    if (controller._specifiers)
        return *controller._specifiers;

    controller._specifiers
        = objc::msgSend<SpecifierList(NSString, id)>(self, loadSpecifiers, kSpecifierListName, self);

    auto settingsApp = foundation::NSBundle::bundleWithPath(kSettingsAppPath);
    NSString deviceTable = deviceTableName();
    for (const auto& specifier : *controller._specifiers) {
        if (const NSString* key = specifier->stringPropertyForKey(kKeyProperty)) {
            if (const ActionRow* row = actionForEnableKey(*key))
                specifier->setName(actionTitle(settingsApp.get(), *row, deviceTable));
        }
        if (const NSString* identifier = specifier->stringPropertyForKey(kIdProperty);
            identifier && *identifier == kFooterGroupId)
            specifier->setPropertyForKey(PlistValue(footerNotice()), kFooterTextProperty);
    }
    return *controller._specifiers;
}

std::optional<PlistValue> readPreferenceValueIMP(const id&, SEL, id specifierObject)
{
    PSSpecifier* specifier = asSpecifier(specifierObject);
    if (!specifier)
        return std::nullopt;
    PlistValue settings = readSettingsFile();
    if (const NSString* key = specifier->stringPropertyForKey(kKeyProperty)) {
        if (const PlistValue* stored = settings.objectForKey(*key))
            return *stored;
    }
    const PlistValue* fallback = specifier->propertyForKey(kDefaultProperty);
    return fallback ? std::optional<PlistValue>(*fallback) : std::nullopt;
}

// A change that brings no value removes the row's key, so the plug-in's default applies.
void setPreferenceValueIMP(const id&, SEL, std::optional<PlistValue> value, id specifierObject)
{
    PSSpecifier* specifier = asSpecifier(specifierObject);
    const NSString* key = specifier ? specifier->stringPropertyForKey(kKeyProperty) : nullptr;
    if (!key)
        return; // a row that stores nothing

    // A file that is there but cannot be read is the host's, in a form we do not know:
    // it is left as it is rather than replaced by a dictionary that lost its entries.
    if (std::optional<PlistValue> file = readSettingsFileForRewrite()) {
        PlistValue settings = PlistValue(PlistValue::Dictionary {});
        for (const auto& [entryKey, entryValue] : *file->dictionary())
            settings.setObjectForKey(entryKey, entryValue);
        if (value)
            settings.setObjectForKey(*key, std::move(*value));
        else
            settings.removeObjectForKey(*key);

        // Binary, as the host keeps the file: it carries every real and date exactly, so
        // the entries of others keep their meaning. A failed write goes unnoticed: the
        // notification still goes out and every copy of the plug-in reads the unchanged file.
        (void)foundation::writePlistFileAtomically(
            device::DeviceRoot::resolve(kSettingsFilePath), settings, foundation::PlistFormat::Binary);
    }
    foundation::CFNotificationCenterPostNotification(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
        kSettingsChangedNotification, nullptr, nullptr, true);
}

struct ClassDefinition {
    ClassDefinition()
    {
        objc::Class* cls = foundation::defineClass("VelloraPrefsController", PSListController::staticClass());
        objc::class_addMethod<SpecifierList>(
            cls, objc::sel_registerName("specifiers"), &specifiersIMP, "@@:");
        objc::class_addMethod<std::optional<PlistValue>, id>(
            cls, objc::sel_registerName("readPreferenceValue:"), &readPreferenceValueIMP, "@@:@");
        objc::class_addMethod<void, std::optional<PlistValue>, id>(
            cls, objc::sel_registerName("setPreferenceValue:specifier:"), &setPreferenceValueIMP, "v@:@@");
    }
} s_classDefinition;

} // namespace

} // namespace vellora::plugin
