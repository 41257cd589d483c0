#pragma once

// The running `vellora view`, in a library of its own (lib/VelloraView.so) that the verb
// opens: the HTTP server (libmicrohttpd) is loaded only by a vellora that serves the view,
// never by the other verbs.

#include <filesystem>
#include <optional>
#include <string>

namespace vellora::cli {

struct ViewOptions {
    int port = 0; // 0: any free port
    std::optional<std::string> screenshot; // render the screen once into this PNG and end
    bool json = false;
    std::filesystem::path pageFolder; // the page's HTML, scripts and style
};

} // namespace vellora::cli

// Serves the view until a signal stops it (or until the screenshot is made); answers the
// verb's exit status. The device is ready.
extern "C" int vellora_runView(const vellora::cli::ViewOptions& options);
