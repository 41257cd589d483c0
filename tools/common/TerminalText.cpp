/*
 * Rewrites, measures and cuts text for display in a terminal. Escaping, width and shortening share
 * one walk over the UTF-8 characters, so they agree on where a character starts and on how
 * ill-formed bytes are grouped. Order matters where they combine: table cells are escaped before
 * they are measured, while long text is cut before it is escaped. No state is kept between calls.
 */
#include "tools/common/TerminalText.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vellora {

namespace {

// Calls `each(start, end, c)` for every character of `text`, c negative for a stretch of
// bytes that is no well-formed UTF-8. ICU counts in 32 bits: a text past that is read in
// windows, each moved on well before its end so that no character straddles two.
template <typename Each> void forEachCharacter(std::string_view text, Each each)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t base = 0;
    while (base < text.size()) {
        auto length = std::int32_t(std::min<std::size_t>(text.size() - base, INT32_MAX));
        std::int32_t at = 0;
        // Stopping at 2^30 leaves about as many bytes again in a full window, so a sequence of up
        // to four bytes that starts before the stop is always seen whole.
        while (at < length && at < (1 << 30)) {
            std::int32_t start = at;
            UChar32 c = 0;
            U8_NEXT(bytes + base, at, length, c);
            each(base + std::size_t(start), base + std::size_t(at), c);
        }
        // Moves on by what was consumed, not by `length`, so the next window begins at a
        // character's edge.
        base += std::size_t(at);
    }
}

// A negative c also passes the first comparison, so callers must deal with ill-formed bytes before
// asking.
bool isControl(UChar32 c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069);
}

std::string escape(std::string_view text, bool keepLayout)
{
    std::string out;
    out.reserve(text.size());
    forEachCharacter(text, [&](std::size_t start, std::size_t end, UChar32 c) {
        char escape[12];
        if (c < 0) {
            for (std::size_t i = start; i < end; ++i) {
                // The cast to uint8_t stops a signed char from being widened with its sign: byte
                // 9b prints as \x9b, not as ffffff9b.
                std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(std::uint8_t(text[i])));
                out += escape;
            }
        } else if (isControl(c) && !(keepLayout && (c == '\n' || c == '\t'))) {
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else {
            out.append(text.substr(start, end - start));
        }
    });
    return out;
}

std::size_t widthOf(UChar32 c)
{
    if (c < 0)
        return 1;
    if (isControl(c))
        return 0;
    auto type = u_charType(c);
    // These draw on the character before them or not at all: "e" followed by U+0301 measures 1 + 0
    // = 1 column.
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR)
        return 0;
    auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

} // namespace

std::string TerminalText::escaped(std::string_view text)
{
    return escape(text, true);
}

std::string TerminalText::escapedLine(std::string_view text)
{
    return escape(text, false);
}

std::size_t TerminalText::displayWidth(std::string_view text)
{
    std::size_t width = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t, UChar32 c) { width += widthOf(c); });
    return width;
}

// Works in two passes, since the padding of the first row depends on the widest cell of the last.
// With a gap of 2, the rows {ab, x} and {abcd, y} give a width of 4; ab gets 4 - 2 + 2 = 4 spaces
// and abcd gets 2, so x and y line up.
std::string TerminalText::columns(
    const std::vector<std::vector<std::string>>& rows, std::string_view indent, std::size_t gap)
{
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        auto& escapedRow = cells.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            escapedRow.push_back(escapedLine(row[i]));
            // A row's last cell is not measured, so a long closing value does not push the other
            // rows' columns apart.
            if (i + 1 < row.size()) {
                widths.resize(std::max(widths.size(), i + 1));
                widths[i] = std::max(widths[i], displayWidth(escapedRow.back()));
            }
        }
    }
    std::string out;
    for (const auto& row : cells) {
        // Empty cells at the end of a row take no padding.
        std::size_t used = row.size();
        while (used > 0 && row[used - 1].empty())
            --used;
        out.append(indent);
        for (std::size_t i = 0; i < used; ++i) {
            out += row[i];
            // Cannot go below zero: a cell with another after it was measured above, so widths[i]
            // exists and is at least this cell's width.
            if (i + 1 < used)
                out.append(widths[i] - displayWidth(row[i]) + gap, ' ');
        }
        out += '\n';
    }
    return out;
}

// The first line gets no indent, as the caller has already placed it: "a\nb" with two spaces
// becomes "a\n  b".
std::string TerminalText::indented(std::string_view text, std::string_view indent)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n')
            out.append(indent);
    }
    return out;
}

std::string TerminalText::wrapped(std::string_view text, std::size_t width, std::size_t indent)
{
    std::string out;
    // The first line is taken to start at `indent` already, so nothing is written for it.
    std::size_t column = indent;
    bool lineEmpty = true;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find(' ', start), text.size());
        std::string_view word = text.substr(start, end - start);
        // For the last word `end` is text.size(), so `start` passes it and the loop ends.
        start = end + 1;
        if (word.empty())
            continue;
        std::size_t wordWidth = displayWidth(word);
        // The 1 is the space before the word. With width 10 and indent 2, "aaa bbbb cc" reaches
        // column 5, then exactly 10, and cc would need 13, so it goes to the next line. An empty
        // line takes its word however long, or the loop would only add breaks.
        if (!lineEmpty && column + 1 + wordWidth > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += wordWidth;
        lineEmpty = false;
    }
    return out;
}

TerminalText::Shortened TerminalText::shortened(
    std::string_view text, std::size_t characters, std::size_t lines)
{
    std::size_t counted = 0, breaks = 0;
    std::optional<std::size_t> cut;
    std::size_t leftOut = 0;
    forEachCharacter(text, [&](std::size_t start, std::size_t, UChar32 c) {
        // The newline that completes the last allowed line is itself the cut: with 2 lines,
        // "a\nb\nc" keeps "a\nb" and leaves out 2 characters. As `breaks` is raised before it is
        // compared, a `lines` of 0 sets no line limit.
        if (!cut && (counted == characters || (c == '\n' && ++breaks == lines)))
            cut = start;
        ++(cut ? leftOut : counted);
    });
    // `kept` points into `text`, so the caller's text must outlive the result.
    return { text.substr(0, cut.value_or(text.size())), leftOut };
}

std::string TerminalText::escapedAndShortened(
    std::string_view text, std::size_t characters, std::size_t lines)
{
    // Cutting first means that no escape is split and that the limits count the original
    // characters, not their longer escapes.
    auto cut = shortened(text, characters, lines);
    return escaped(cut.kept) + leftOutNote(cut.leftOut);
}

std::string TerminalText::leftOutNote(std::size_t leftOut)
{
    return leftOut == 0 ? std::string()
                        : "… (" + std::to_string(leftOut) + " more characters; --json shows all)";
}

} // namespace vellora
