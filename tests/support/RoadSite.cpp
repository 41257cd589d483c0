/*
 * Keeps each page in two places, a file in the temporary folder and a response of the loopback
 * server, and hands back the words that tie the two together. Images are only served.
 */
#include "tests/support/RoadSite.h"

#include <fstream>
#include <gtest/gtest.h>

namespace vellora::test {

RoadSite::RoadSite()
    : m_folder("vellora-site")
{
    if (!m_folder)
        ADD_FAILURE() << m_folder.error();
}

std::vector<std::string> RoadSite::page(const std::string& path, const std::string& html)
{
    m_server.serve(path, { 200, "text/html; charset=utf-8", html });
    // "/pages/one.html" is written as "one.html", so pages sharing a last path part overwrite each
    // other's file.
    auto written = file(path.substr(path.rfind('/') + 1), html);
    return { "--web", written.string(), "--page-url", url(path) };
}

std::string RoadSite::image(const std::string& path, std::string bytes)
{
    m_server.serve(path, { 200, "image/png", bytes });
    return bytes;
}

std::filesystem::path RoadSite::file(const std::string& name, const std::string& bytes)
{
    auto path = m_folder / name;
    std::ofstream out(path, std::ios::binary);
    // Flushing before the check brings out write errors that buffering would hide.
    if (!(out << bytes) || !out.flush())
        ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::vector<std::string> RoadSite::fetchedPaths() const
{
    std::vector<std::string> paths;
    for (const auto& request : m_server.requests())
        if (request.method == "GET")
            paths.push_back(request.path);
    return paths;
}

} // namespace vellora::test
