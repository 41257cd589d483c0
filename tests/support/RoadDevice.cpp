/*
 * Runs the vellora tool against the scratch device's root and turns what it prints into JSON the
 * tests can examine. Every query goes through ask(), which adds --json and parses the output, and
 * those that must wait for the screen go through askUntil(), which repeats ask(). A failed query
 * is recorded as a non-fatal test failure and comes back as null, so the test runs on and callers
 * must check for null before using an answer. The free functions at the end prepare images and
 * values to compare with those answers.
 */
#include "tests/support/RoadDevice.h"

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NSString.h"
#include "platform/uikit/UIImage.h"
#include "tools/common/DeviceProcess.h"

#include <csignal>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sstream>
#include <thread>

namespace vellora::test {

using nlohmann::json;

RoadDevice::RoadDevice() = default;

RoadDevice::~RoadDevice()
{
    // springboardStatus() takes no root argument, so the current root is pointed at this device
    // before it is asked.
    device::DeviceRoot::setCurrent(root());
    auto stopped = vellora({ "device", "stop" });
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // Asked after the stop, so a process still running here has outlived it: that fails the test,
    // and the kill keeps it from lingering into later ones.
    if (auto status = device::springboardStatus(); status.running) {
        ADD_FAILURE() << "springboard " << status.pid << " outlived `vellora device stop`";
        ::kill(status.pid, SIGKILL);
    }
}

ToolRun RoadDevice::vellora(std::vector<std::string> args) const
{
    // The root goes in front of everything, including the --json that ask() has already put first:
    // ask({"screen"}) runs `vellora --root ROOT --json screen`.
    args.insert(args.begin(), { "--root", root().string() });
    return runTool("vellora", args);
}

json RoadDevice::ask(std::vector<std::string> args) const
{
    // From here args[0] is "--json" and args[1] the verb, which the failure messages name; args
    // must therefore hold at least a verb.
    args.insert(args.begin(), "--json");
    auto run = vellora(args);
    if (run.status != 0) {
        ADD_FAILURE() << "vellora " << args[1] << " answered " << run.status << ": " << run.err;
        return nullptr;
    }
    // The false turns off parse exceptions; bad text gives a discarded value instead, tested next.
    json parsed = json::parse(run.out, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "vellora " << args[1] << " printed no JSON: " << run.out;
        return nullptr;
    }
    return parsed;
}

json RoadDevice::askUntil(const std::vector<std::string>& args, const std::function<bool(const json&)>& holds,
    std::chrono::milliseconds limit) const
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    json answer;
    // Asks at least once, even with a limit of zero. The limit is checked only between asks, so a
    // slow one can overrun it.
    do {
        answer = ask(args);
        // A null answer ends the wait at once: ask() has already recorded the failure, and polling
        // on would add another each round.
        if (answer.is_null() || holds(answer))
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
}

json RoadDevice::composerOnScreen(const std::string& kind) const
{
    // The lambda sees const JSON, where [] must not be used on a missing key, hence contains()
    // first.
    json screen = askUntil({ "screen" }, [&](const json& s) {
        return s.contains("composer") && s["composer"].is_object() && s["composer"].value("kind", "") == kind;
    });
    // askUntil() also returns its last answer when time runs out, so the condition is tested
    // again. Here screen is not const, and [] adds a missing composer as null, which fails
    // is_object().
    if (!screen.is_object() || !screen["composer"].is_object()
        || screen["composer"].value("kind", "") != kind) {
        ADD_FAILURE() << "no " << kind << " composer came on the screen: " << screen.dump();
        return nullptr;
    }
    return screen["composer"];
}

bool RoadDevice::composeWindowGone() const
{
    // Both must hold, since the window goes later than the composer. value() treats a missing
    // composer like a null one.
    json screen = askUntil({ "screen" },
        [](const json& s) { return s.value("composer", json()).is_null() && !showsComposeWindow(s); });
    return screen.is_object() && screen.value("composer", json()).is_null() && !showsComposeWindow(screen);
}

json RoadDevice::lastRequest() const
{
    // An empty log gives null without failing the test, as does a last message without userInfo.
    json log = ask({ "log" });
    if (!log.is_object() || !log["messages"].is_array() || log["messages"].empty())
        return nullptr;
    return log["messages"].back().value("userInfo", json());
}

std::size_t RoadDevice::deliveredCount() const
{
    json log = ask({ "log" });
    return log.is_object() && log["messages"].is_array() ? log["messages"].size() : 0;
}

bool showsComposeWindow(const json& screen)
{
    if (!screen.is_object() || !screen["windows"].is_array())
        return false;
    for (const auto& window : screen["windows"])
        if (window.value("rootViewController", json()) == "VelloraViewController")
            return true;
    return false;
}

std::string pngBytes(
    std::uint32_t width, std::uint32_t height, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    std::vector<std::uint8_t> rgba;
    // Four bytes a pixel, alpha 255 for opaque: 2 x 3 pixels make 24 bytes.
    for (std::uint32_t i = 0; i < width * height; ++i)
        rgba.insert(rgba.end(), { red, green, blue, 255 });
    auto png
        = uikit::UIImagePNGRepresentation(uikit::UIImage::imageWithRGBA({ width, height }, std::move(rgba)));
    if (!png) {
        ADD_FAILURE() << "cannot encode a PNG";
        return {};
    }
    return std::string(png->begin(), png->end());
}

std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
        return {};
    static const char* hex = "0123456789abcdef";
    std::string text;
    // High half of the byte first, so 0x3A becomes "3a"; the 32 bytes of a SHA-256 give 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0xF]);
    }
    return text;
}

std::size_t utf16Length(const std::string& text)
{
    // A character outside the basic plane counts as two units: "a" and one emoji are 5 bytes in
    // UTF-8 but have length 3.
    return foundation::NSString::fromUTF8(text).units().size();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line break adds no empty line, while one in the middle is kept: "a\n\nb\n" gives
    // "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace vellora::test
