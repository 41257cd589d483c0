/*
 * Checks selection words and swaps text files and standard input for their contents before
 * Selection parses them. The check that looks at the words alone comes first in both other paths.
 * The full check then puts an empty text in place of each text source and lets Selection build the
 * real views, just to learn its first error. The expansion reads the sources and returns plain
 * words.
 */
#include "tools/common/SelectionWords.h"

#include "platform/foundation/NSURL.h"
#include "tools/common/Selection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace vellora::cli {

namespace {

bool isAbsoluteAddress(const std::string& text)
{
    auto url = foundation::NSURL::URLWithString(foundation::NSString::fromUTF8(text));
    return url && !url->scheme().isEmpty();
}

// Why the text file at `path` cannot give a text: missing, a folder, or not readable. Only
// a regular file is opened to see: a pipe or a device is read once, by the app.
std::optional<std::string> unreadableTextFile(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    const std::string named = "--text-file " + path + ": ";
    // Tested before `error`, which may be set for a missing file too, so that this case gets its
    // own message.
    if (status.type() == fs::file_type::not_found)
        return named + "no such file";
    if (error)
        return named + "cannot be read: " + error.message();
    if (fs::is_directory(status))
        return named + "is a folder, not a file";
    // No complaint is made about a pipe or device, since opening it here could disturb the one
    // real reading.
    if (!fs::is_regular_file(status))
        return std::nullopt;
    // Opening is itself the test: the system applies its own access rules, and the descriptor is
    // closed at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return named + "cannot be read: " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
}

} // namespace

// --no-copy is absent because it stands alone. The loops below step over values by this answer, so
// an option added to Selection with a value must be added here too.
bool SelectionWords::takesValue(const std::string& word)
{
    return word == "--text" || word == "--text-file" || word == "--web" || word == "--page-url"
        || word == "--charset" || word == "--webarchive" || word == "--image" || word == "--url";
}

std::optional<std::string> SelectionWords::check(const std::vector<std::string>& words)
{
    // This also guarantees that every --text-file has a word after it, which the loop below reads
    // without a range check.
    if (auto found = problem(words))
        return found;
    // The words as the view reads them, a text to come standing as an empty one.
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool last = i + 1 >= words.size();
        if (word == "--text-file" || (word == "--text" && !last && words[i + 1] == "-")) {
            if (word == "--text-file")
                if (auto unreadable = unreadableTextFile(words[i + 1]))
                    return unreadable;
            // `--text-file a.txt --no-copy` is checked as `--text "" --no-copy`.
            shown.insert(shown.end(), { "--text", "" });
            ++i;
            continue;
        }
        shown.push_back(word);
        // An option at the very end goes in without a value, and Selection then reports that it
        // needs one.
        if (takesValue(word) && !last)
            shown.push_back(words[++i]);
    }
    // Reads and decodes the image, page and archive files for real; the responder is dropped on
    // return.
    auto responder = device::Selection::responderFromArguments(shown);
    if (!responder)
        return responder.error().message;
    return std::nullopt;
}

std::optional<std::string> SelectionWords::problem(const std::vector<std::string>& words)
{
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool last = i + 1 >= words.size();
        if (word == "--page-url" && !last && !isAbsoluteAddress(words[i + 1]))
            return "--page-url " + words[i + 1]
                + ": not an absolute address (an RFC 3986 URI such as https://example.com/page.html)";
        if (word == "--text-file" && last)
            return "--text-file needs a file: --text-file FILE (or --text - for standard input)";
        // Stepping over the value keeps it from being read as an option: in `--text --page-url x`
        // the text is "--page-url" and x is not tested as an address.
        if (takesValue(word) && !last)
            ++i;
    }
    return std::nullopt;
}

device::ErrorOr<std::vector<std::string>> SelectionWords::expand(const std::vector<std::string>& words)
{
    if (auto found = problem(words))
        return device::Error { *found };
    std::vector<std::string> expanded;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool fromInput = word == "--text" && i + 1 < words.size() && words[i + 1] == "-";
        if (word != "--text-file" && !fromInput) {
            expanded.push_back(word);
            // The literal text is taken along with its option, so a text that happens to be
            // "--text-file" opens nothing.
            if (word == "--text" && i + 1 < words.size())
                expanded.push_back(words[++i]);
            continue;
        }
        const std::string& file = words[++i];
        std::string text;
        if (fromInput) {
            // Reads to the end of input, so a second `--text -` starts where this one stopped.
            text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
            // Run before the stream is opened because a folder may open as a stream and fail only
            // when read.
            if (auto unreadable = unreadableTextFile(file))
                return device::Error { *unreadable };
            std::ifstream in(file, std::ios::binary);
            if (!in)
                return device::Error { "--text-file " + file
                    + ": cannot be read (no such file, or not readable)" };
            std::ostringstream contents;
            // An empty file sets failbit on `contents`, not on `in`, and str() still gives the
            // empty text.
            contents << in.rdbuf();
            if (in.bad())
                return device::Error { "--text-file " + file + ": cannot be read" };
            text = contents.str();
        }
        // Expand a list only once: a file holding just "-" becomes `--text -`, which a second run
        // would take for standard input.
        expanded.push_back("--text");
        expanded.push_back(std::move(text));
    }
    return expanded;
}

} // namespace vellora::cli
