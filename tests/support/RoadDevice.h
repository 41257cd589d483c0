#pragma once

// The whole device for the end-to-end roads: a ScratchDevice driven only through this
// build's `vellora`, as a person would drive the phone, with waits on what the screen and
// the stores show (real processes: the composer appears when springboard has handled the
// request, not when `vellora share` returns). The destructor stops the device and fails the
// test if a springboard had to be killed, so nothing is left running.

#include "tests/support/Patience.h"
#include "tests/support/ScratchDevice.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vellora::test {

class RoadDevice {
public:
    RoadDevice();
    ~RoadDevice();
    RoadDevice(const RoadDevice&) = delete;
    RoadDevice& operator=(const RoadDevice&) = delete;

    const std::filesystem::path& root() const { return m_device.root(); }

    // `vellora --root ROOT args...`
    ToolRun vellora(std::vector<std::string> args) const;
    // What `vellora --json args...` prints; fails the test (and answers null) when the verb
    // fails or prints no JSON.
    nlohmann::json ask(std::vector<std::string> args) const;
    // ask(args) until `holds` answers true or `limit` (a watchdog) passes; answers the last
    // answer.
    nlohmann::json askUntil(const std::vector<std::string>& args,
        const std::function<bool(const nlohmann::json&)>& holds,
        std::chrono::milliseconds limit = kPatience) const;

    // The composer of `kind` ("social", "mail", "message") once the screen shows it; null
    // when none came.
    nlohmann::json composerOnScreen(const std::string& kind) const;
    // Whether the compose window is gone, waited for (its removal comes half a second after
    // the composer is finished).
    bool composeWindowGone() const;
    // The user-info of the last message the messaging center delivered; null when none.
    nlohmann::json lastRequest() const;
    std::size_t deliveredCount() const;

private:
    ScratchDevice m_device;
};

// Whether `screen` (the JSON of `vellora screen`) shows the compose window.
bool showsComposeWindow(const nlohmann::json& screen);

// A PNG of `width` x `height` pixels of one colour, encoded as the device encodes images.
std::string pngBytes(
    std::uint32_t width, std::uint32_t height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
// Lower-case hex SHA-256 of `bytes`, as the JSON of `vellora` shows blobs.
std::string sha256Hex(const std::string& bytes);
// The length of UTF-8 `text` in UTF-16 code units.
std::size_t utf16Length(const std::string& text);
// The lines of what a tool printed, without their line breaks.
std::vector<std::string> linesOf(const std::string& text);

} // namespace vellora::test
