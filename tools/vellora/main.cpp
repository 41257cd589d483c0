// vellora: the person holding the simulated phone. It installs the device root on first
// use, then runs the verb the command line names.

#include "platform/device/DeviceRoot.h"
#include "tools/common/DeviceProcess.h"
#include "tools/vellora/BuildVersion.h"
#include "tools/vellora/StopSignals.h"
#include "tools/vellora/Verb.h"
#include "tools/vellora/VerbHelp.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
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

bool onlyHelpWords(const std::vector<std::string>& words, std::size_t from)
{
    return std::all_of(words.begin() + std::ptrdiff_t(from), words.end(), isHelpWord);
}

// The build this is: the commit and its date, put in by the build from git.
int printVersion(bool json)
{
    const std::string commit = VELLORA_BUILD_COMMIT;
    if (json) {
        auto orNull
            = [](const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); };
        nlohmann::json version = { { "name", "vellora" }, { "version", VELLORA_VERSION },
            { "commit", orNull(commit) }, { "commitDate", orNull(VELLORA_BUILD_COMMIT_DATE) },
            { "modified", bool(VELLORA_BUILD_MODIFIED) }, { "buildDate", orNull(VELLORA_BUILD_DATE) } };
        std::cout << version.dump(2) << '\n';
        return kOk;
    }
    std::cout << "vellora " << VELLORA_VERSION << " (";
    if (commit.empty())
        std::cout << "built " << VELLORA_BUILD_DATE << " from a source tree that is no git checkout";
    else
        std::cout << "commit " << commit << " of " << VELLORA_BUILD_COMMIT_DATE
                  << (VELLORA_BUILD_MODIFIED ? ", with changes not committed" : "");
    std::cout << ")\n";
    return kOk;
}

// A word of the verb's that reads as an option it does not know, near one it does
// (`--wiat`): the near one is named. Other unknown words are the verb's own to refuse.
std::optional<std::string> misspelledOption(const RegisteredVerb& verb, const std::vector<std::string>& args)
{
    auto options = VerbHelp::optionsOf(verb);
    std::vector<std::string> names;
    for (const auto& option : options)
        names.push_back(option.name);
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto known = std::find_if(
            options.begin(), options.end(), [&](const auto& option) { return option.name == args[i]; });
        if (known != options.end()) {
            i += known->takesValue ? 1 : 0;
            continue;
        }
        if (!args[i].starts_with("--"))
            continue;
        if (std::string near = nearestWord(args[i], names); !near.empty())
            return "unknown option '" + args[i] + "' of " + verb.name + "; did you mean '" + near
                + "'? ('vellora help " + verb.name + "' tells its options)";
    }
    return std::nullopt;
}

// The first word after a verb that heads a group (`pasteboard claer`), near one of the
// group's other verbs.
std::optional<std::string> misspelledSubVerb(const RegisteredVerb& verb,
    const std::vector<RegisteredVerb>& verbs, const std::vector<std::string>& args)
{
    if (args.empty() || args[0].starts_with("-") || verb.name.find(' ') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> siblings;
    for (const auto& other : verbs) {
        auto name = splitWords(other.name);
        if (name.size() == 2 && name[0] == verb.name)
            siblings.push_back(name[1]);
    }
    std::string near = nearestWord(args[0], siblings);
    if (near.empty())
        return std::nullopt;
    return "unknown verb '" + verb.name + " " + args[0] + "'; did you mean '" + verb.name + " " + near + "'? "
        + verb.name + " takes " + joinedWords(siblings);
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
        std::cerr << VerbHelp::general(verbs);
        return kBadUsage;
    }
    if (line->words[0] == "--version")
        return printVersion(line->json);
    bool help = line->words[0] == "help" || isHelpWord(line->words[0]);
    if (help)
        line->words.erase(line->words.begin());
    if (help && line->words.empty()) {
        std::cout << VerbHelp::general(verbs);
        return kOk;
    }
    if (help && (line->words[0] == "help" || isHelpWord(line->words[0])) && onlyHelpWords(line->words, 1)) {
        std::cout << VerbHelp::textForHelp();
        return kOk;
    }
    std::size_t length = 0;
    const RegisteredVerb* verb = findVerb(verbs, line->words, length);
    if (!verb) {
        // A group's own help: `help device`, `device --help`.
        std::string group = VerbHelp::textForGroup(line->words[0], verbs);
        if (!group.empty() && (help || line->words.size() > 1) && onlyHelpWords(line->words, 1)) {
            std::cout << group;
            return kOk;
        }
        return unknownVerb(verbs, line->words);
    }
    // A --help after the verb's words asks for its help, whatever else stands there (but
    // not a --help that is the text of a --text).
    for (std::size_t i = length; !help && i < line->words.size(); ++i)
        help = isHelpWord(line->words[i]) && (i == 0 || line->words[i - 1] != "--text");
    if (help) {
        std::cout << VerbHelp::textFor(*verb, verbs);
        return kOk;
    }
    const std::vector<std::string> args(line->words.begin() + std::ptrdiff_t(length), line->words.end());
    if (auto problem = misspelledSubVerb(*verb, verbs, args))
        return badUsage(*problem);
    if (auto problem = misspelledOption(*verb, args))
        return badUsage(*problem);

    if (line->root) {
        std::error_code error;
        auto root = std::filesystem::absolute(*line->root, error);
        device::DeviceRoot::setCurrent(error ? std::filesystem::path(*line->root) : root);
    }
    // The processes vellora starts use the same root.
    ::setenv("VELLORA_DEVICE", device::DeviceRoot::current().c_str(), 1);

    Invocation invocation;
    invocation.args = args;
    invocation.json = line->json;
    invocation.prepareDevice = [name = verb->name] { return prepareDeviceFor(name); };
    int status = verb->run(invocation);
    // A verb stopped by the person ends as the signal would have ended it.
    if (int signal = StopSignals::received())
        return 128 + signal;
    return status;
}
