// settings: the Settings app of the device, showing the plug-in's page. It loads the
// pane's bundle (so its load steps run here too), creates the page's controller and talks
// to it only through the Preferences framework's messages.
//
//   settings [--root DIR] show [--json]      the rows (name, key, value) and the footer
//   settings [--root DIR] set KEY VALUE      changes a row through setPreferenceValue:specifier:
//   settings [--root DIR] unset KEY          removes the row's key the same way
//
// A switch row takes true or false, a numeric row an integer, any other row the text.

#include "platform/device/DeviceRoot.h"
#include "platform/objc/internal/ImageLoader.h"
#include "platform/preferences/PSListController.h"
#include "shared/Names.h"
#include "tools/common/TerminalText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using objc::id;
using foundation::NSString;
using foundation::PlistValue;
using foundation::Ref;
using preferences::PSListController;
using preferences::PSSpecifier;
using preferences::SpecifierList;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kBadUsage = 2;

constexpr const char* kPaneBundle = "/Library/ActionMenu/Plugins/Vellora.bundle";
constexpr const char* kPaneClass = "VelloraPrefsController";
constexpr const char* kUsage = "usage: settings [--root DIR] show [--json] | set KEY VALUE | unset KEY";

// The name we were started under: "vellora" when vellora runs us.
std::string s_programName = "settings";

int fail(int status, const std::string& message)
{
    std::cerr << s_programName << ": " << message << "\n";
    return status;
}

struct Pane {
    Ref<PSListController> controller;
    SpecifierList specifiers;
};

bool isSubclassOf(const objc::Class* cls, const objc::Class* base)
{
    for (; cls; cls = cls->superclass()) {
        if (cls == base)
            return true;
    }
    return false;
}

device::ErrorOr<Pane> openPane()
{
    auto bundle = device::DeviceRoot::resolve(kPaneBundle);
    if (auto loaded = objc::objc_loadImage(bundle / bundle.stem()); !loaded)
        return device::Error { "the pane's bundle did not load: " + loaded.error().message };
    objc::Class* cls = objc::objc_getClass(kPaneClass);
    if (!isSubclassOf(cls, PSListController::staticClass()))
        return device::Error { std::string("the bundle has no page class ") + kPaneClass };

    auto controller = objc::alloc<PSListController>(cls);
    controller->setBundlePath(bundle);
    id initialised = objc::msgSend<id()>(controller, objc::sel_registerName("init"));
    if (!initialised || !initialised->isKindOfClass(PSListController::staticClass()))
        return device::Error { "the page did not initialise" };
    Pane pane { std::static_pointer_cast<PSListController>(initialised), {} };
    pane.specifiers = objc::msgSend<SpecifierList()>(pane.controller, objc::sel_registerName("specifiers"));
    return pane;
}

std::optional<PlistValue> readValue(const Pane& pane, const Ref<PSSpecifier>& specifier)
{
    return objc::msgSend<std::optional<PlistValue>(id)>(
        pane.controller, objc::sel_registerName("readPreferenceValue:"), specifier);
}

void writeValue(const Pane& pane, const Ref<PSSpecifier>& specifier, std::optional<PlistValue> value)
{
    objc::msgSend<void(std::optional<PlistValue>, id)>(pane.controller,
        objc::sel_registerName("setPreferenceValue:specifier:"), std::move(value), specifier);
}

// What the page says kept its last read or change from holding; none when it held, or
// when the page does not say.
std::optional<std::string> pageProblem(const Pane& pane)
{
    static const foundation::SEL problem = objc::sel_registerName("lastSettingsFileProblem");
    if (!pane.controller->respondsToSelector(problem))
        return std::nullopt;
    auto text = objc::msgSend<std::optional<NSString>()>(pane.controller, problem);
    return text ? std::optional<std::string>(text->UTF8String()) : std::nullopt;
}

bool isGroup(const PSSpecifier& specifier)
{
    return specifier.cellType() == u"PSGroupCell";
}

nlohmann::json valueJSON(const std::optional<PlistValue>& value)
{
    if (!value)
        return nullptr;
    if (const bool* flag = value->boolean())
        return *flag;
    if (const std::int64_t* number = value->integer())
        return *number;
    if (const double* real = value->real())
        return *real;
    if (const NSString* text = value->string())
        return text->UTF8String();
    return "(a value of another kind)";
}

std::string valueText(const std::optional<PlistValue>& value)
{
    auto json = valueJSON(value);
    if (json.is_null())
        return "-";
    return json.is_string() ? json.get<std::string>() : json.dump();
}

// A row's value as the page shows it to the person: a switch on or off, a limit in words;
// a value of another type (a string the plug-in reads as NSString does) as it stands.
std::string valueWords(const std::optional<PlistValue>& value)
{
    auto json = valueJSON(value);
    if (json.is_boolean())
        return json.get<bool>() ? "on" : "off";
    if (json.is_number_integer()) {
        auto n = json.get<long long>();
        return n < 0 ? "no limit" : n == 0 ? "none" : "at most " + std::to_string(n);
    }
    return valueText(value);
}

int show(const Pane& pane, bool json)
{
    auto rows = nlohmann::json::array();
    auto footers = nlohmann::json::array();
    // The rows lined up in columns (name, key, value), under the names of their groups.
    std::vector<std::vector<std::string>> lines;
    for (const auto& specifier : pane.specifiers) {
        if (isGroup(*specifier)) {
            lines.push_back({ "[" + specifier->name().UTF8String() + "]" });
            if (const NSString* footer = specifier->stringPropertyForKey(u"footerText"))
                footers.push_back(footer->UTF8String());
            continue;
        }
        const NSString* key = specifier->stringPropertyForKey(u"key");
        if (!key)
            continue;
        auto value = readValue(pane, specifier);
        rows.push_back({ { "name", specifier->name().UTF8String() }, { "key", key->UTF8String() },
            { "value", valueJSON(value) } });
        lines.push_back({ specifier->name().UTF8String(), key->UTF8String(), valueWords(value) });
    }
    // Rows that show their defaults because the file cannot be read would mislead.
    if (auto problem = pageProblem(pane))
        return fail(kFailure, *problem);
    for (const auto& footer : footers)
        lines.push_back({ "footer: " + footer.get<std::string>() });
    if (json) {
        nlohmann::json page
            = { { "rows", rows }, { "footer", footers.empty() ? nlohmann::json(nullptr) : footers.back() } };
        std::cout << page.dump(2) << "\n";
    } else {
        std::cout << vellora::TerminalText::columns(lines);
    }
    return kOk;
}

Ref<PSSpecifier> rowForKey(const Pane& pane, const std::string& key)
{
    for (const auto& specifier : pane.specifiers) {
        if (const NSString* rowKey = specifier->stringPropertyForKey(u"key");
            rowKey && rowKey->UTF8String() == key)
            return specifier;
    }
    return nullptr;
}

std::string keyList(const Pane& pane)
{
    std::string list;
    for (const auto& specifier : pane.specifiers) {
        if (const NSString* key = specifier->stringPropertyForKey(u"key"))
            list += (list.empty() ? "" : ", ") + key->UTF8String();
    }
    return list;
}

// The value a row's control gives for `text`, or the reason it gives none.
device::ErrorOr<PlistValue> controlValue(const PSSpecifier& row, const std::string& text)
{
    std::string key = row.stringPropertyForKey(u"key")->UTF8String();
    if (row.cellType() == u"PSSwitchCell") {
        if (text == "true" || text == "false")
            return PlistValue(text == "true");
        return device::Error { key + " is a switch: true or false, not \"" + text + "\"" };
    }
    const PlistValue* numeric = row.propertyForKey(u"isNumeric");
    if (numeric && numeric->boolean() && *numeric->boolean()) {
        std::int64_t number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size())
            return device::Error { key + " takes an integer, not \"" + text + "\"" };
        return PlistValue(number);
    }
    return PlistValue(NSString::fromUTF8(text));
}

bool isSettingsKey(const std::string& key)
{
    const NSString name = NSString::fromUTF8(key);
    return name == vellora::settings::imageLimit || name == vellora::settings::linkLimit
        || std::find(vellora::settings::enableKeys.begin(), vellora::settings::enableKeys.end(), name)
        != vellora::settings::enableKeys.end();
}

int change(const Pane& pane, const std::string& key, const std::optional<std::string>& text)
{
    auto row = rowForKey(pane, key);
    // A key of the plug-in's settings that the page does not show is the page's fault
    // (its specifier list could not be read), not the person's.
    if (!row && isSettingsKey(key))
        return fail(kFailure,
            "the settings file was not changed: the page shows no row for \"" + key
                + "\" (its specifier list in " + pane.controller->bundlePath().string()
                + " could not be read)");
    if (!row)
        return fail(kBadUsage, "no row of the page stores \"" + key + "\"; the rows store " + keyList(pane));
    std::optional<PlistValue> value;
    if (text) {
        auto made = controlValue(*row, *text);
        if (!made)
            return fail(kBadUsage, made.error().message);
        value = std::move(made).value();
    }
    writeValue(pane, row, value);
    if (auto problem = pageProblem(pane))
        return fail(kFailure, *problem);

    // The person looks at the row again.
    std::optional<PlistValue> expected = value;
    if (const PlistValue* fallback = row->propertyForKey(u"default"); !expected && fallback)
        expected = *fallback;
    auto shown = readValue(pane, row);
    if (auto problem = pageProblem(pane)) {
        std::cerr << s_programName
                  << ": the change was stored, but the file could not be read back to show it: " << *problem
                  << "\n";
        return kOk;
    }
    if (shown != expected)
        return fail(kFailure,
            "the change was stored, but another writer of the settings file replaced it: the row now shows "
                + valueText(shown));
    return kOk;
}

} // namespace

int main(int argc, char** argv)
{
    // Messages carry the name of the command the person typed: vellora names itself.
    if (const char* messageName = std::getenv("VELLORA_MESSAGE_NAME"); messageName && *messageName)
        s_programName = messageName;
    else if (argc > 0)
        s_programName = std::filesystem::path(argv[0]).filename().string();
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() >= 2 && words[0] == "--root") {
        device::DeviceRoot::setCurrent(words[1]);
        words.erase(words.begin(), words.begin() + 2);
    }
    bool json = false;
    if (auto flag = std::find(words.begin(), words.end(), "--json"); flag != words.end()) {
        json = true;
        words.erase(flag);
    }
    bool showing = words.empty() || (words.size() == 1 && words[0] == "show");
    bool setting = words.size() == 3 && words[0] == "set";
    bool unsetting = words.size() == 2 && words[0] == "unset";
    if (!showing && !setting && !unsetting)
        return fail(kBadUsage, kUsage);

    auto pane = openPane();
    if (!pane)
        return fail(kFailure, pane.error().message);
    if (showing)
        return show(*pane, json);
    if (setting)
        return change(*pane, words[1], words[2]);
    return change(*pane, words[1], std::nullopt);
}
