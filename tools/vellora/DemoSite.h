#pragma once

// The web site of `vellora demo`: three HTML pages about a harbour that link to each other
// and to a page elsewhere by relative and absolute addresses, and show three PNG images
// drawn here, all under /harbour/. The demo writes the pages into a folder (the web view of
// the device's app shows them from there) and serves pages and images over HTTP (the
// plug-in fetches the images from there).

#include "platform/device/ErrorOr.h"
#include "tools/common/LoopbackHttpServer.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vellora::cli {

struct DemoSite {
    struct Page {
        std::string path; // as served: "/harbour/index.html"
        std::string title;
        std::string html;
        int links = 0;
        int images = 0;
    };

    std::vector<Page> pages;
    // Everything the server serves, by path: the pages and the images.
    std::map<std::string, LoopbackHttpServer::Response> files;

    static DemoSite harbour();

    // Writes each page to `folder` under its path; answers the files written, in page order.
    device::ErrorOr<std::vector<std::filesystem::path>> writePages(const std::filesystem::path& folder) const;
};

} // namespace vellora::cli
