#include "tools/springboard/ScreenCommand.h"

#include "platform/device/ControlChannel.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"

#include <cstdio>
#include <openssl/evp.h>

namespace springboard {

namespace {

using nlohmann::json;
using uikit::UIViewController;
using uikit::UIWindow;

std::string sha256Hex(const foundation::Bytes& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string levelName(uikit::UIWindowLevel level)
{
    if (level == uikit::UIWindowLevelAlert)
        return "alert";
    if (level == uikit::UIWindowLevelStatusBar)
        return "statusBar";
    if (level == uikit::UIWindowLevelNormal)
        return "normal";
    return "other";
}

// The controller on top of the presentation chain that starts at `controller`.
Ref<UIViewController> topmostPresented(const Ref<UIViewController>& controller)
{
    Ref<UIViewController> top;
    for (auto presented = controller ? controller->presentedViewController() : nullptr; presented;
         presented = presented->presentedViewController())
        top = presented;
    return top;
}

json describeWindow(const Ref<UIWindow>& window)
{
    json description = {
        { "level", window->windowLevel() },
        { "levelName", levelName(window->windowLevel()) },
        { "visible", !window->isHidden() },
        { "key", window->isKeyWindow() },
    };
    const auto& root = window->rootViewController();
    description["rootViewController"] = root ? json(root->isa()->name()) : json(nullptr);
    auto presented = topmostPresented(root);
    description["presented"] = presented ? jsonFromPlist(presented->describe()) : json(nullptr);
    return description;
}

// The composer the person sees: presented in the front-most visible window.
json describeComposer(const std::vector<Ref<UIWindow>>& windows)
{
    Ref<UIWindow> front;
    for (const auto& window : windows) {
        if (window->isHidden() || !topmostPresented(window->rootViewController()))
            continue;
        if (!front || window->windowLevel() >= front->windowLevel())
            front = window;
    }
    return front ? jsonFromPlist(topmostPresented(front->rootViewController())->describe()) : json(nullptr);
}

json describeHomePresses()
{
    json presses = json::array();
    auto* springBoard = dynamic_cast<SpringBoard*>(uikit::UIApp().get());
    if (!springBoard)
        return presses;
    for (const auto& press : springBoard->menuButtonPresses())
        presses.push_back({ { "uptime", press.uptime }, { "time", press.wallClock } });
    return presses;
}

std::int32_t statusBarOrientation()
{
    auto* application = dynamic_cast<uikit::UIApplication*>(uikit::UIApp().get());
    return application ? application->statusBarOrientation() : 0;
}

} // namespace

json jsonFromPlist(const foundation::PlistValue& value)
{
    if (const auto* string = value.string())
        return string->UTF8String();
    if (const auto* data = value.data())
        return { { "bytes", data->size() }, { "sha256", sha256Hex(*data) } };
    if (const auto* integer = value.integer())
        return *integer;
    if (const auto* real = value.real())
        return *real;
    if (const auto* boolean = value.boolean())
        return *boolean;
    if (const auto* date = value.date())
        return { { "secondsSinceReferenceDate", date->secondsSinceReferenceDate } };
    if (const auto* array = value.array()) {
        json list = json::array();
        for (const auto& element : *array)
            list.push_back(jsonFromPlist(element));
        return list;
    }
    json object = json::object();
    if (const auto* dictionary = value.dictionary())
        for (const auto& [key, element] : *dictionary)
            object[key.UTF8String()] = jsonFromPlist(element);
    return object;
}

json describeScreen()
{
    auto windows = UIWindow::allWindows();
    json list = json::array();
    for (const auto& window : windows)
        list.push_back(describeWindow(window));
    return {
        { "windows", list },
        { "statusBarOrientation", statusBarOrientation() },
        { "composer", describeComposer(windows) },
        { "homePresses", describeHomePresses() },
    };
}

void registerScreenCommands()
{
    device::ControlServer::registerCommand("screen", [](const std::vector<std::string>&) {
        return device::ControlReply { true, describeScreen().dump(), {} };
    });
    device::ControlServer::registerCommand("home", [](const std::vector<std::string>&) {
        objc::msgSend<void()>(uikit::UIApp(), objc::sel_registerName("_handleMenuButtonEvent"));
        return device::ControlReply { true, {}, {} };
    });
}

} // namespace springboard
