// vellora: the person holding the simulated phone. It installs the device root on first
// use, then runs the verb the command line names.

#include "platform/device/DeviceRoot.h"
#include "tools/vellora/Verb.h"
#include "tools/vellora/VerbHelp.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

using namespace vellora::cli;

namespace {

struct CommandLine {
    std::vector<std::string> words;
    bool json = false;
    std::optional<std::string> root;
};

// Takes --json and --root DIR from anywhere on the line; the rest are the verb's words.
std::optional<CommandLine> parse(int argc, char** argv, std::string& problem)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--json") {
            line.json = true;
        } else if (word == "--root") {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty()) {
                problem = "--root needs a folder: --root DIR";
                return std::nullopt;
            }
            line.root = argv[++i];
        } else if (word.starts_with("--root=")) {
            line.root = word.substr(7);
        } else {
            line.words.push_back(word);
        }
    }
    return line;
}

std::vector<std::string> splitWords(const std::string& name)
{
    std::vector<std::string> words;
    std::istringstream in(name);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The registered verb whose words begin the command line, the longest one if several do.
const RegisteredVerb* findVerb(
    const std::vector<RegisteredVerb>& verbs, const std::vector<std::string>& words, std::size_t& length)
{
    const RegisteredVerb* best = nullptr;
    length = 0;
    for (const auto& verb : verbs) {
        auto name = splitWords(verb.name);
        if (name.size() > length && name.size() <= words.size()
            && std::equal(name.begin(), name.end(), words.begin())) {
            best = &verb;
            length = name.size();
        }
    }
    return best;
}

// Each usage is "SYNTAX  what it does"; the descriptions are lined up in one column.
void printUsage(std::ostream& out, const std::vector<RegisteredVerb>& verbs)
{
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (const auto& verb : verbs) {
        std::size_t gap = verb.usage.find("  ");
        std::string syntax = verb.usage.substr(0, gap);
        std::size_t text = gap == std::string::npos ? gap : verb.usage.find_first_not_of(' ', gap);
        std::string description = text == std::string::npos ? std::string() : verb.usage.substr(text);
        width = std::max(width, syntax.size());
        rows.emplace_back(syntax, description);
    }
    out << "usage: vellora [--root DIR] [--json] VERB...\n\nverbs:\n";
    for (const auto& [syntax, description] : rows)
        out << "  vellora " << syntax << std::string(width - syntax.size() + 3, ' ') << description << '\n';
    out << "\nSELECTION (share, menu, pasteboard set):\n" << VerbHelp::selectionWords();
    out << "\nSERVICE (share): " << joinedWords(serviceNames()) << '\n';
    out << "\n'vellora help VERB' or 'vellora VERB --help' tells one verb's options and an example.\n";
    out << "\nThe device root is DIR, else $VELLORA_DEVICE, else $XDG_DATA_HOME/vellora/device"
           " (~/.local/share/vellora/device).\n"
           "It must be yours alone: a root of another user's, or one that group or others can"
           " write to, is refused.\n";
}

int unknownVerb(const std::vector<RegisteredVerb>& verbs, const std::vector<std::string>& words)
{
    std::string given = joinedWords(words, " ");
    std::vector<std::string> siblings, firstWords;
    for (const auto& verb : verbs) {
        auto name = splitWords(verb.name);
        if (name.size() > 1 && name[0] == words[0])
            siblings.push_back(name[1]);
        if (std::find(firstWords.begin(), firstWords.end(), name[0]) == firstWords.end())
            firstWords.push_back(name[0]);
    }
    if (!siblings.empty()) {
        std::string near = words.size() > 1 ? nearestWord(words[1], siblings) : std::string();
        return badUsage("unknown verb '" + given + "'; " + (near.empty() ? "" : "did you mean '" + words[0] + " " + near + "'? ")
            + words[0] + " takes " + joinedWords(siblings));
    }
    std::string near = nearestWord(words[0], firstWords);
    return badUsage("unknown verb '" + words[0] + "'; " + (near.empty() ? "" : "did you mean '" + near + "'? ")
        + "'vellora help' lists the verbs");
}

bool isHelpWord(const std::string& word)
{
    return word == "--help" || word == "-h";
}

} // namespace

int main(int argc, char** argv)
{
    std::string problem;
    auto line = parse(argc, argv, problem);
    if (!line)
        return badUsage(problem);

    auto verbs = registeredVerbs();
    if (line->words.empty()) {
        printUsage(std::cerr, verbs);
        return kBadUsage;
    }
    if (line->words[0] == "--version") {
        std::cout << "vellora " << VELLORA_VERSION << '\n';
        return kOk;
    }
    bool help = line->words[0] == "help" || isHelpWord(line->words[0]);
    if (help)
        line->words.erase(line->words.begin());
    if (help && line->words.empty()) {
        printUsage(std::cout, verbs);
        return kOk;
    }
    std::size_t length = 0;
    const RegisteredVerb* verb = findVerb(verbs, line->words, length);
    if (!verb)
        return unknownVerb(verbs, line->words);
    // A --help after the verb's words asks for its help, whatever else stands there (but
    // not a --help that is the text of a --text).
    for (std::size_t i = length; !help && i < line->words.size(); ++i)
        help = isHelpWord(line->words[i]) && (i == 0 || line->words[i - 1] != "--text");
    if (help) {
        std::cout << VerbHelp::textFor(*verb);
        return kOk;
    }

    if (line->root) {
        std::error_code error;
        auto root = std::filesystem::absolute(*line->root, error);
        device::DeviceRoot::setCurrent(error ? std::filesystem::path(*line->root) : root);
    }
    // The processes vellora starts use the same root.
    ::setenv("VELLORA_DEVICE", device::DeviceRoot::current().c_str(), 1);

    Invocation invocation;
    invocation.args.assign(line->words.begin() + std::ptrdiff_t(length), line->words.end());
    invocation.json = line->json;
    invocation.prepareDevice = [name = verb->name] { return prepareDeviceFor(name); };
    return verb->run(invocation);
}
