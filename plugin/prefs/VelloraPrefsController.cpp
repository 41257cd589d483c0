// VelloraPrefsController: the plug-in's page in the Settings app, a runtime subclass of
// PSListController defined when the bundle is loaded. Its rows come from the bundle's
// specifier list "Vellora"; every read and every change goes to the host's settings file,
// and every change is announced with the host's change notification.

#include "platform/foundation/NSBundle.h"
#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/preferences/PSListController.h"
#include "plugin/ActionMenu.h"
#include "plugin/Settings.h"
#include "shared/Names.h"

#include <climits>
#include <ctime>
#include <optional>
#include <string>

namespace vellora::plugin {

namespace {

using objc::id;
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

// The notice under the group: a single year in the year of release (and on a clock set
// before it), a range after it.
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

// 2014-01-01 00:00 in the process's time zone (the one dates are formatted in), as
// seconds since 1970.
double startOfReleaseYear()
{
    std::tm start {};
    start.tm_year = 2014 - 1900;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    return double(std::mktime(&start));
}

NSString footerNotice()
{
    auto formatter = foundation::NSDateFormatter::create();
    formatter->setDateFormat(u"yyyy");
    foundation::NSDate now = foundation::NSDate::date();
    NSString year = formatter->stringFromDate(now);
    if (year == kFirstYear || now.timeIntervalSince1970() < startOfReleaseYear())
        return kSingleYearNotice;
    return NSString::stringWithFormat(kRangeNotice, { year });
}

// Built once, the first time the Settings app asks: until then the page holds none.
SpecifierList specifiersIMP(const id& self, SEL cmd)
{
    static const SEL loadSpecifiers = objc::sel_registerName("loadSpecifiersFromPlistName:target:");
    static const SEL setSpecifiers = objc::sel_registerName("setSpecifiers:");
    SpecifierList specifiers = objc::msgSendSuper<SpecifierList()>(self, PSListController::staticClass(), cmd);
    if (!specifiers.empty())
        return specifiers;

    specifiers = objc::msgSend<SpecifierList(NSString, id)>(self, loadSpecifiers, kSpecifierListName, self);

    auto settingsApp = foundation::NSBundle::bundleWithPath(kSettingsAppPath);
    NSString deviceTable = deviceTableName();
    for (const auto& specifier : specifiers) {
        if (const NSString* key = specifier->stringPropertyForKey(kKeyProperty)) {
            if (const ActionRow* row = actionForEnableKey(*key))
                specifier->setName(actionTitle(settingsApp.get(), *row, deviceTable));
        }
        if (const NSString* identifier = specifier->stringPropertyForKey(kIdProperty);
            identifier && *identifier == kFooterGroupId)
            specifier->setPropertyForKey(PlistValue(footerNotice()), kFooterTextProperty);
    }
    objc::msgSend<void(SpecifierList)>(self, setSpecifiers, specifiers);
    return specifiers;
}

// What kept the page's last read or change of the settings file from holding, for the
// Settings app to show; none when it held. Everything runs on the main thread.
std::optional<NSString>& lastProblem()
{
    static std::optional<NSString> problem;
    return problem;
}

bool isLimitKey(const NSString& key)
{
    return key == vellora::settings::imageLimit || key == vellora::settings::linkLimit;
}

// The plug-in reads a limit as a signed 32-bit integer: a number outside that range would
// be read as another number (2^32 as 0), so it is refused here, where every change passes.
bool fitsALimit(const PlistValue& value)
{
    if (const std::int64_t* integer = value.integer())
        return *integer >= INT32_MIN && *integer <= INT32_MAX;
    if (const double* real = value.real())
        return *real >= double(INT32_MIN) && *real <= double(INT32_MAX);
    // Booleans read as 0 and 1; strings read with clamping; any other number is too large.
    return value.boolean() || !value.isNumber();
}

std::string numberText(const PlistValue& value)
{
    if (const std::int64_t* integer = value.integer())
        return std::to_string(*integer);
    if (const double* real = value.real())
        return std::to_string(*real);
    return "the value";
}

std::optional<PlistValue> readPreferenceValueIMP(const id&, SEL, id specifierObject)
{
    PSSpecifier* specifier = asSpecifier(specifierObject);
    if (!specifier)
        return std::nullopt;
    SettingsFile file = readSettingsFile();
    lastProblem() = file.state == SettingsFile::State::NotAFile
        ? std::optional<NSString>(NSString::fromUTF8("the settings file cannot be read: " + file.reason))
        : std::nullopt;
    if (const NSString* key = specifier->stringPropertyForKey(kKeyProperty)) {
        if (const PlistValue* stored = file.settings.objectForKey(*key))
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

    if (value && isLimitKey(*key) && !fitsALimit(*value)) {
        lastProblem() = NSString::fromUTF8(key->UTF8String() + " was not changed: " + numberText(*value)
            + " is outside the limits' range, -2147483648 to 2147483647");
    } else if (auto problem = changeSettingsFile(*key, std::move(value))) {
        lastProblem() = NSString::fromUTF8(*problem);
    } else {
        lastProblem() = std::nullopt;
    }
    // Posted whatever became of the change: every copy of the plug-in reads the file as
    // it stands.
    foundation::CFNotificationCenterPostNotification(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
        kSettingsChangedNotification, nullptr, nullptr, true);
}

std::optional<NSString> lastSettingsFileProblemIMP(const id&, SEL)
{
    return lastProblem();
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
        // Not a message of PSListController: the Settings app of this device asks it to
        // tell the person why a row did not take its new value.
        objc::class_addMethod<std::optional<NSString>>(
            cls, objc::sel_registerName("lastSettingsFileProblem"), &lastSettingsFileProblemIMP, "@@:");
    }
} s_classDefinition;

} // namespace

} // namespace vellora::plugin
