#include "tools/common/SelectionWords.h"

#include "platform/foundation/NSURL.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

namespace vellora::cli {

namespace {

bool isAbsoluteAddress(const std::string& text)
{
    auto url = foundation::NSURL::URLWithString(foundation::NSString::fromUTF8(text));
    return url && !url->scheme().isEmpty();
}

} // namespace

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
        if ((word == "--text" || word == "--text-file" || word == "--page-url" || word == "--url"
                || word == "--web" || word == "--webarchive" || word == "--image" || word == "--charset")
            && !last)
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
            if (word == "--text" && i + 1 < words.size())
                expanded.push_back(words[++i]);
            continue;
        }
        const std::string& file = words[++i];
        std::string text;
        if (fromInput) {
            text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
            std::ifstream in(file, std::ios::binary);
            if (!in)
                return device::Error { "--text-file " + file
                    + ": cannot be read (no such file, or not readable)" };
            std::ostringstream contents;
            contents << in.rdbuf();
            if (in.bad())
                return device::Error { "--text-file " + file + ": cannot be read" };
            text = contents.str();
        }
        expanded.push_back("--text");
        expanded.push_back(std::move(text));
    }
    return expanded;
}

} // namespace vellora::cli
