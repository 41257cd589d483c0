#pragma once

// Text for a person's terminal. What the verbs print comes from any app of the device (a
// page's text, a pasteboard item, a settings value), and a terminal obeys the control
// characters in it: ESC [ 2 J clears the screen, ESC ] 0 ; … BEL retitles the window, a
// C1 CSI (U+009B) does what ESC [ does. So every human-readable output shows them as
// escapes, measures columns by what the terminal draws, and cuts what would fill pages;
// the JSON forms keep everything as it is.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellora {

class TerminalText {
public:
    // `text` (UTF-8) with every control character written as an escape: C0 but newline and
    // tab, DEL, C1 and the bidirectional embeddings, overrides and isolates as \u001b; a byte
    // that is no part of well-formed UTF-8 as \x9b.
    static std::string escaped(std::string_view text);
    // The same with newline and tab escaped too, for a value that must stay on its line.
    static std::string escapedLine(std::string_view text);

    // The columns a terminal takes to draw `text`: one a character, two for an East Asian
    // wide or full-width one, none for a combining mark or a format character.
    static std::size_t displayWidth(std::string_view text);

    // Rows of cells, each escaped to one line, every column but the last padded to its
    // widest cell and `gap` spaces; one row a line, starting at `indent`.
    static std::string columns(
        const std::vector<std::vector<std::string>>& rows, std::string_view indent = {}, std::size_t gap = 2);

    // `text` whose own line breaks continue at `indent`, so that a line of a value never
    // looks like the start of the next entry.
    static std::string indented(std::string_view text, std::string_view indent);

    // `text` wrapped at spaces to `width` columns, the lines after the first starting at
    // `indent` spaces (a word longer than the line stands on a line of its own).
    static std::string wrapped(std::string_view text, std::size_t width, std::size_t indent);

    // The start of `text` a screen shows: at most `characters` characters and `lines` lines,
    // cut at a character's edge; `leftOut` counts the characters after it.
    struct Shortened {
        std::string_view kept;
        std::size_t leftOut = 0;
    };
    static Shortened shortened(std::string_view text, std::size_t characters, std::size_t lines);
    // `text` escaped and cut as shortened() cuts it, with the count of what was left out.
    static std::string escapedAndShortened(std::string_view text, std::size_t characters, std::size_t lines);
    // "… (N more characters; --json shows all)" after a cut text; nothing when none was cut.
    static std::string leftOutNote(std::size_t leftOut);

    // What a verb shows of a long value before the count of the rest.
    static constexpr std::size_t kShownCharacters = 600;
    static constexpr std::size_t kShownLines = 12;
};

} // namespace vellora
