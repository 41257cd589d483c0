#pragma once

// The help of one verb (`vellora help VERB`, `vellora VERB --help`): its syntax, what it
// does, its options, the SELECTION words or the service names where it takes them, and an
// example.

#include "tools/vellora/Verb.h"

#include <string>

namespace vellora::cli {

class VerbHelp {
public:
    static std::string textFor(const RegisteredVerb& verb);
    // The SELECTION words, one a line, for the general help.
    static std::string selectionWords();
};

} // namespace vellora::cli
