#pragma once

// The verbs of `vellora`. Each verb file registers its verbs with a static Verb object;
// main() dispatches on the first word(s) of the command line.
//
// Exit status: 0 success, 2 bad usage or bad input (one line on stderr saying what is
// wrong and what would be right), 1 a failure of the device.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellora::cli {

struct Invocation {
    std::vector<std::string> args; // the words after the verb
    bool json = false;             // --json was given
    // Installs the root and starts springboard as far as the verb needs them. A verb calls
    // ready() once its words are known to be right, so that bad usage changes nothing.
    std::function<int()> prepareDevice;
    int ready() const { return prepareDevice ? prepareDevice() : 0; }
};

inline constexpr int kOk = 0;
inline constexpr int kDeviceFailure = 1;
inline constexpr int kBadUsage = 2;

// Prints "vellora: <message>" on stderr and answers kBadUsage.
int badUsage(const std::string& message);
// Prints "vellora: <message>" on stderr and answers kDeviceFailure.
int deviceFailure(const std::string& message);

// Makes the device ready for the verb `verbName` once its words are right: the root is
// checked (a root that is not the person's own is bad input), installed where the verb
// needs it and springboard started where the verb plays on a running device. A verb that
// only reads finds an installed root as it is: it writes nothing to it (so it works on a
// full disk), unless springboard must be started. Answers an exit status.
int prepareDeviceFor(const std::string& verbName);

// Why the host's settings file cannot be read as a file, when it is there but cannot.
std::optional<std::string> unreadableSettingsFile();

// The eight service names of `share`, as the menu's actions spell them.
const std::vector<std::string>& serviceNames();
// "a, b, c"
std::string joinedWords(const std::vector<std::string>& words, const std::string& separator = ", ");
// The candidate nearest to `word` by edit distance (a swap of two neighbours counts as one
// edit), when it is near enough to be a slip: one edit for a word of up to seven letters,
// one more for every four after; empty otherwise.
std::string nearestWord(const std::string& word, const std::vector<std::string>& candidates);

struct Verb {
    // `name` may be two words ("device start"); the longest registered match wins.
    Verb(std::string name, std::string usage, std::function<int(const Invocation&)> run);
};

struct RegisteredVerb {
    std::string name;
    std::string usage;
    std::function<int(const Invocation&)> run;
};
// Every verb registered so far, sorted by name.
std::vector<RegisteredVerb> registeredVerbs();

} // namespace vellora::cli
