#pragma once

// Web pages for the end-to-end roads: each page is written to a file of the test's own (the
// device's web view shows it from there) and served, with the images it shows, by a
// LoopbackHttpServer on 127.0.0.1 (the plug-in fetches the images from there). Serve every
// page and image before the first share. The destructor stops the server and removes the
// files.

#include "tools/common/LoopbackHttpServer.h"
#include "tools/common/TemporaryFolder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vellora::test {

class RoadSite {
public:
    RoadSite();
    RoadSite(const RoadSite&) = delete;
    RoadSite& operator=(const RoadSite&) = delete;

    // Serves `html` at `path` ("/pages/one.html") and writes it to a file; answers the
    // selection words of a web view showing it: --web FILE --page-url URL.
    std::vector<std::string> page(const std::string& path, const std::string& html);
    // Serves `bytes` as image/png at `path`; answers them.
    std::string image(const std::string& path, std::string bytes);
    // Writes `bytes` to a file named `name`; answers its path.
    std::filesystem::path file(const std::string& name, const std::string& bytes);

    std::string url(const std::string& path) const { return m_server.url(path); }
    // The paths of the GET requests served so far, in order.
    std::vector<std::string> fetchedPaths() const;

private:
    TemporaryFolder m_folder;
    LoopbackHttpServer m_server;
};

} // namespace vellora::test
