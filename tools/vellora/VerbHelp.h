#pragma once

// The help of `vellora`: the general help (`vellora help`), the help of one verb (`vellora
// help VERB`, `vellora VERB --help`) with its syntax, what it does, its options, the
// SELECTION words or the service names where it takes them and an example, the help of a
// group of verbs (`vellora help device`) and of `help` itself. Every line fits 80 columns.
// And the options each verb knows, for the "did you mean" of a mistyped one.

#include "tools/vellora/Verb.h"

#include <string>
#include <vector>

namespace vellora::cli {

class VerbHelp {
public:
    static std::string general(const std::vector<RegisteredVerb>& verbs);
    // A verb that heads a group (`settings`) lists the group's other verbs too.
    static std::string textFor(const RegisteredVerb& verb, const std::vector<RegisteredVerb>& verbs);
    // Empty when no verb's name begins with the word `group`.
    static std::string textForGroup(const std::string& group, const std::vector<RegisteredVerb>& verbs);
    static std::string textForHelp();

    struct Option {
        std::string name; // "--port"
        bool takesValue = false;
    };
    // The options `verb` takes: its own, the SELECTION words where it takes them, and the
    // words every verb knows (--json, --root DIR, --help).
    static std::vector<Option> optionsOf(const RegisteredVerb& verb);
};

} // namespace vellora::cli
