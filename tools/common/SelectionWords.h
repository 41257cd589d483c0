#pragma once

// The SELECTION words as the person types them, made into those the device's selection
// reads: `--text-file FILE` and `--text -` (standard input) become `--text` with the
// file's text, which no command line could carry whole; a `--page-url` must be an
// absolute address, as a `--url` must. Run in the process that builds the selection (the
// app, or vellora itself for `pasteboard set`), so the text never passes through argv.

#include "platform/device/ErrorOr.h"

#include <optional>
#include <string>
#include <vector>

namespace vellora::cli {

class SelectionWords {
public:
    // The words with the text files read in; an error (bad input) names the word at fault.
    static device::ErrorOr<std::vector<std::string>> expand(const std::vector<std::string>& words);
    // The first problem a reading of the words sees without reading any file: a
    // --page-url that is no absolute address, a --text-file without its file.
    static std::optional<std::string> problem(const std::vector<std::string>& words);
};

} // namespace vellora::cli
