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
    // The first problem of the words as the device would meet it, found before anything of
    // the device is made or started: every word known and given its value, every file there,
    // a file (not a folder) and readable, an image that decodes, a web archive that parses,
    // a charset the device knows, a page in its charset, every address absolute. A text
    // file is checked where it lies and left for the app to read; standard input is not
    // read.
    static std::optional<std::string> check(const std::vector<std::string>& words);
    // Whether `word` is a SELECTION option followed by its value.
    static bool takesValue(const std::string& word);
};

} // namespace vellora::cli
