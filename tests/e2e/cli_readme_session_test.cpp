// The README's session by hand runs as typed: each line of its code block, run with this
// build's vellora on a scratch root from a folder of its own, succeeds, and the lines
// whose comments say what they show show it.

#include "tests/support/ScratchDevice.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

using vellora::test::runTool;
using vellora::test::ScratchDevice;

// The lines of the code block after "A session by hand".
std::vector<std::string> sessionLines()
{
    std::ifstream readme(std::filesystem::path(VELLORA_SOURCE_DIR) / "README.md");
    std::vector<std::string> lines;
    bool inSection = false, inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("A session by hand"))
            inSection = true;
        else if (inSection && line.starts_with("```") && inBlock)
            break;
        else if (inSection && line.starts_with("```"))
            inBlock = true;
        else if (inBlock && !line.empty())
            lines.push_back(line);
    }
    return lines;
}

// A line's words as the shell splits them: blanks separate, double quotes group, "#" starts
// a comment.
std::vector<std::string> shellWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == ' ') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

TEST(CliReadmeSession, EveryLineRunsAsTyped)
{
    ScratchDevice device;
    auto lines = sessionLines();
    ASSERT_GE(lines.size(), 5u);
    auto folder = device.root().parent_path() / (device.root().filename().string() + "-session");
    std::filesystem::create_directories(folder);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    // What the commented lines say they show.
    const std::vector<std::pair<std::string, std::string>> shows = {
        { "vellora screen", "kind: social" },
        { "vellora notes", "The harbour at dawn" },
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        auto words = shellWords(line);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(words[0], "vellora");
        words[0] = "--root";
        words.insert(words.begin() + 1, device.root().string());
        auto run = runTool("vellora", words);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto& [command, text] : shows) {
            if (line.starts_with(command + " ")) {
                EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
            }
        }
        if (line.starts_with("vellora log ")) {
            // The two share requests.
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
        }
    }
    std::filesystem::current_path(previous);
    runTool("vellora", { "--root", device.root().string(), "device", "stop" });
    std::filesystem::remove_all(folder);
}

} // namespace
