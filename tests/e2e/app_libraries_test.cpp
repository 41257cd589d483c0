// An app maps a library only once it does what needs it: a text selection maps neither
// the page-text object nor libxml2 and the compression library behind it, nor the fetch
// object and libcurl, nor the address parser; a page it shows reads its text when it is
// copied, so the first copy of a page loads the page-text object and libxml2, and the
// menu it offers stays the same. Read from the running app's /proc/PID/maps.

#include "tests/support/ScratchDevice.h"
#include "tests/support/ServingApp.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vellora::test::ScratchDevice;
using vellora::test::ServingApp;

// The file names of the objects `pid` has mapped.
std::set<std::string> mappedFiles(pid_t pid)
{
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        auto path = line.find('/');
        if (path != std::string::npos)
            files.insert(std::filesystem::path(line.substr(path)).filename().string());
    }
    return files;
}

// Whether one of `files` is the library `name` ("libxml2.so"), of whichever version.
bool holds(const std::set<std::string>& files, const std::string& name)
{
    auto next = files.lower_bound(name);
    return next != files.end() && (*next == name || next->starts_with(name + "."));
}

std::string listed(const std::set<std::string>& files)
{
    std::ostringstream text;
    for (const auto& file : files)
        text << ' ' << file;
    return text.str();
}

} // namespace

TEST(AppLibraries, TextMapsNoPageReaderAndTheFirstPageLoadsIt)
{
    ScratchDevice device;
    const auto page = device.root() / "page.html";
    std::ofstream(page) << "<html><body><p>Caf&eacute; &amp; bar</p><a href=\"b.html\">b</a></body></html>\n";

    struct Step {
        const char* name;
        std::string command;
        std::vector<std::string> mapped;
        std::vector<std::string> notMapped;
    };
    const std::vector<std::string> pageReader = { "libplatform-pagetext.so", "libxml2.so" };
    const std::vector<std::string> fetch = { "libplatform-fetch.so", "libcurl.so" };
    const std::string pageWords = "--web '" + page.string() + "' --page-url https://page.example/a.html";
    const Step steps[] = {
        { "a text", "menu --text 'a selection'", {},
            { "libplatform-pagetext.so", "libxml2.so", "liblzma.so", "libplatform-fetch.so", "libcurl.so",
                "liburiparser.so" } },
        { "an address", "menu --url https://a.example/", {}, { "libplatform-pagetext.so", "libxml2.so" } },
        { "a page", "menu " + pageWords, {}, { "libplatform-pagetext.so", "libxml2.so", "libplatform-fetch.so" } },
        { "a page copied", "share Notes " + pageWords, pageReader, fetch },
        { "a text after the page", "menu --text 'a selection'", pageReader, fetch },
    };

    auto app = ServingApp::start(device.root());
    ASSERT_TRUE(app);
    std::optional<std::string> firstMenu;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto reply = app->command(step.command);
        ASSERT_TRUE(reply) << "the app did not answer " << step.command;
        if (step.command.starts_with("share")) {
            EXPECT_EQ(reply->find("error"), std::string::npos) << *reply;
        } else {
            EXPECT_NE(reply->find(" sendToTwitter:\n"), std::string::npos) << *reply;
            if (!firstMenu)
                firstMenu = reply;
            EXPECT_EQ(*reply, *firstMenu);
        }
        auto files = mappedFiles(app->pid());
        ASSERT_TRUE(holds(files, "libplatform.so")) << "no maps of the app:" << listed(files);
        for (const auto& file : step.mapped)
            EXPECT_TRUE(holds(files, file)) << file << " is not mapped; the app maps" << listed(files);
        for (const auto& file : step.notMapped)
            EXPECT_FALSE(holds(files, file)) << file << " is mapped";
    }
}
