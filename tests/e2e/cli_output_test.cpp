// What `vellora` prints for a person: every human-readable verb shows the control
// characters of shared text as escapes (a reminder holding ESC [ 2 J must not clear the
// terminal), lines its columns up by the width the terminal draws, goes on with a value's
// own lines under its first, and cuts a long value with the count of the rest; the JSON
// keeps everything whole.

#include "platform/foundation/internal/PlistIO.h"
#include "tests/support/RoadDevice.h"
#include "tools/common/TerminalText.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using foundation::NSString;
using foundation::PlistValue;
using vellora::TerminalText;
using vellora::test::linesOf;
using vellora::test::RoadDevice;
using vellora::test::ToolRun;

// Clears the screen, retitles the window, a DEL, a C1 CSI (U+009B), a second and third
// line, a right-to-left override.
const std::string kHostile = "Harbour \x1b[2J cleared \x1b]0;x\x07 titled \x7f del \xc2\x9b csi\n"
                             "second line\n\xe2\x80\xae rtl";

// The first character of `text` a terminal would obey rather than draw (C0 but newline,
// DEL, C1, a bidirectional embedding, override or isolate, a byte that is no UTF-8),
// described; empty when there is none. Decoded here, apart from the code under test.
std::string firstRawControl(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
        if (length == 0 || i + length > text.size())
            return "a byte that is no UTF-8 at " + std::to_string(i);
        std::uint32_t c = length == 1 ? byte : byte & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return "a broken UTF-8 sequence at " + std::to_string(i);
            c = (c << 6) | (next & 0x3f);
        }
        bool control = (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e)
            || (c >= 0x2066 && c <= 0x2069);
        if (control)
            return "U+" + std::to_string(c) + " (decimal) at " + std::to_string(i);
        i += length;
    }
    return {};
}

// The columns `text` takes: two for the CJK ideographs of these tests, none for a
// combining mark, one for the rest.
std::size_t columnsOf(const std::string& text)
{
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
        std::uint32_t c = length == 1 ? byte : byte & (0x7f >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        columns += c >= 0x4e00 && c <= 0x9fff ? 2 : c >= 0x300 && c <= 0x36f ? 0 : 1;
        i += length;
    }
    return columns;
}

// The columns where the cells of `line` start, the cells set apart by two spaces or more.
std::vector<std::size_t> cellStarts(const std::string& line)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = line.find_first_not_of(' '); at != std::string::npos;) {
        starts.push_back(columnsOf(line.substr(0, at)));
        std::size_t gap = line.find("  ", at);
        at = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
    }
    return starts;
}

// The Settings app's table of the menu titles in a language of its own (the installer
// keeps the tables it ships as they ship), written in the binary form, which holds any
// character (XML holds no ESC).
void writeTitles(const RoadDevice& device, const std::vector<std::pair<std::string, std::string>>& titles)
{
    PlistValue table;
    for (const auto& [key, title] : titles)
        table.setObjectForKey(NSString::fromUTF8(key), NSString::fromUTF8(title));
    fs::path file = device.root() / "Applications/Preferences.app/zz.lproj/Settings~iphone.strings";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(foundation::writePlistFileAtomically(file, table, foundation::PlistFormat::Binary));
    ASSERT_EQ(device.vellora({ "device", "set", "language", "zz" }).status, 0);
}

TEST(CliOutput, EveryVerbShowsTheControlCharactersOfSharedTextAsEscapes)
{
    RoadDevice device;
    writeTitles(device, { { "TWITTER", kHostile } });
    PlistValue settings;
    settings.setObjectForKey(u"VelloraURLs", NSString::fromUTF8(kHostile));
    ASSERT_TRUE(foundation::writePlistFileAtomically(device.root()
            / "var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist",
        settings, foundation::PlistFormat::Binary));
    for (const char* service : { "Notes", "Reminders", "Twitter" })
        ASSERT_EQ(device.vellora({ "share", service, "--wait", "--text", kHostile }).status, 0) << service;
    ASSERT_EQ(device.vellora({ "pasteboard", "set", "--text", kHostile }).status, 0);
    ASSERT_FALSE(device.composerOnScreen("social").is_null());

    // A root whose name holds them too, for the device's own verbs (short: the device's
    // sockets live under it).
    fs::path odd = device.root() / "p\x1b[2J\x7f\xc2\x9b\xe2\x80\xae";
    struct Case {
        std::vector<std::string> words;
        bool showsEscapes; // the text reaches this output, so its escapes must be seen
    };
    const std::vector<Case> cases = {
        { { "notes" }, true },
        { { "reminders" }, true },
        { { "screen" }, true },
        { { "menu", "--text", "x" }, true },
        { { "settings" }, true },
        { { "pasteboard" }, true },
        { { "log" }, true },
        { { "--root", odd.string(), "device", "status" }, true },
        { { "--root", odd.string(), "device", "get" }, false },
        { { "--root", odd.string(), "device", "get", "language" }, false },
        { { "device", "set", "language", kHostile }, true },
        { { kHostile }, true },
    };
    for (const auto& c : cases) {
        ToolRun run = device.vellora(c.words);
        // Escaped here too, so that a failure does not clear the terminal that shows it.
        SCOPED_TRACE(TerminalText::escaped(nlohmann::json(c.words).dump(-1, ' ', false,
                         nlohmann::json::error_handler_t::replace)
            + "\n" + run.out + run.err));
        EXPECT_EQ(firstRawControl(run.out), "");
        EXPECT_EQ(firstRawControl(run.err), "");
        if (c.showsEscapes) {
            std::string both = run.out + run.err;
            for (const char* escape : { "\\u001b[2J", "\\u007f", "\\u009b", "\\u202e" })
                EXPECT_NE(both.find(escape), std::string::npos) << escape;
        }
    }
    // The JSON keeps the text as it is.
    auto reminders = device.ask({ "reminders" });
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].value("title", ""), kHostile);
    EXPECT_EQ(device.vellora({ "tap", "cancel" }).status, 0);
    device.vellora({ "--root", odd.string(), "device", "stop" });
}

TEST(CliOutput, MenuAndSettingsColumnsLineUpByTheWidthTheTerminalDraws)
{
    RoadDevice device;
    // Wide ideographs (two columns each) and a combining mark (none).
    writeTitles(device, { { "TWITTER", "推特" }, { "FACEBOOK", "Fa\xcc\x88cebook" }, { "WEIBO", "新浪微博" } });
    struct Case {
        std::vector<std::string> words;
        std::size_t rows; // of more than one cell
    };
    for (const Case& c : { Case { { "menu", "--text", "x" }, 8 }, Case { { "settings" }, 10 } }) {
        ToolRun run = device.vellora(c.words);
        SCOPED_TRACE(run.out);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::vector<std::size_t>> rows;
        for (const auto& line : linesOf(run.out)) {
            if (auto starts = cellStarts(line); starts.size() > 1)
                rows.push_back(starts);
        }
        ASSERT_EQ(rows.size(), c.rows);
        for (const auto& row : rows)
            EXPECT_EQ(row, rows[0]);
    }
    // The titles themselves, in the row and in the JSON.
    auto menu = device.vellora({ "menu", "--text", "x" });
    EXPECT_NE(menu.out.find("推特  "), std::string::npos) << menu.out;
    EXPECT_EQ(device.ask({ "menu", "--text", "x" })[0].value("title", ""), "推特");
}

TEST(CliOutput, AValueOfSeveralLinesGoesOnUnderItsFirst)
{
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "share", "Reminders", "--wait", "--text", "Ferry at six\nPier 4\n[Work] not one" })
                  .status,
        0);
    ASSERT_EQ(device.vellora({ "share", "Reminders", "--wait", "--text", "Tide table" }).status, 0);
    auto run = device.vellora({ "reminders" });
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    std::string first = lines[0].substr(0, lines[0].find("] ") + 2);
    EXPECT_EQ(lines[0], first + "Ferry at six");
    EXPECT_EQ(lines[1], std::string(first.size(), ' ') + "Pier 4");
    EXPECT_EQ(lines[2], std::string(first.size(), ' ') + "[Work] not one");
    EXPECT_EQ(lines[3], first + "Tide table");
}

TEST(CliOutput, ALongBodyIsCutWithTheCountOfWhatWasLeftOut)
{
    RoadDevice device;
    fs::path page = device.root().parent_path() / (device.root().filename().string() + "-long.html");
    std::string sentences;
    for (int i = 0; i < 3000; ++i)
        sentences += "The harbour at dawn. ";
    std::ofstream(page) << "<html><body><p>" << sentences << "</p></body></html>";
    ASSERT_EQ(device.vellora({ "share", "Mail", "--wait", "--web", page.string(), "--page-url",
                                 "https://harbour.example/long.html" })
                  .status,
        0);
    fs::remove(page);
    auto mail = device.composerOnScreen("mail");
    std::string body = mail.value("htmlBody", "");
    ASSERT_GT(body.size(), 60000u);

    auto screen = device.vellora({ "screen" });
    ASSERT_EQ(screen.status, 0) << screen.err;
    std::size_t start = screen.out.find("htmlBody: ");
    std::size_t note = screen.out.find("… (", start);
    ASSERT_NE(note, std::string::npos) << screen.out;
    std::size_t count = std::stoul(screen.out.substr(note + std::string("… (").size()));
    std::string shown = screen.out.substr(start + 10, note - start - 10);
    EXPECT_EQ(shown.size() + count, body.size()); // the body is ASCII: a character a byte
    EXPECT_EQ(body.substr(0, shown.size()), shown);
    EXPECT_NE(screen.out.find(" more characters; --json shows all)\n", note), std::string::npos);
    EXPECT_LT(screen.out.size(), 2000u);
    EXPECT_EQ(device.vellora({ "tap", "cancel" }).status, 0);
}

TEST(CliOutput, TerminalTextEscapesMeasuresAndCuts)
{
    struct Escape {
        std::string text, escaped, line;
    };
    const std::vector<Escape> escapes = {
        { "plain, café, 推特", "plain, café, 推特", "plain, café, 推特" },
        { "a\tb\nc\r", "a\tb\nc\\u000d", "a\\u0009b\\u000ac\\u000d" },
        { "\x1b[2J\x7f", "\\u001b[2J\\u007f", "\\u001b[2J\\u007f" },
        { "\xc2\x9b\xc2\x80\xc2\xa0", "\\u009b\\u0080\xc2\xa0", "\\u009b\\u0080\xc2\xa0" },
        { "\xe2\x80\xae\xe2\x81\xa6x", "\\u202e\\u2066x", "\\u202e\\u2066x" },
        { std::string("\x9b\xff", 2) + "ok\xe2\x80", "\\x9b\\xffok\\xe2\\x80", "\\x9b\\xffok\\xe2\\x80" },
        { std::string("nul\0end", 7), "nul\\u0000end", "nul\\u0000end" },
    };
    for (const auto& e : escapes) {
        SCOPED_TRACE(e.escaped);
        EXPECT_EQ(TerminalText::escaped(e.text), e.escaped);
        EXPECT_EQ(TerminalText::escapedLine(e.text), e.line);
    }
    const std::vector<std::pair<std::string, std::size_t>> widths
        = { { "abc", 3 }, { "推特", 4 }, { "Fa\xcc\x88", 2 }, { "\xef\xbc\xa1", 2 }, { "", 0 } };
    for (const auto& [text, width] : widths)
        EXPECT_EQ(TerminalText::displayWidth(text), width) << text;

    struct Cut {
        std::string text;
        std::size_t characters, lines;
        std::string kept;
        std::size_t leftOut;
    };
    const std::vector<Cut> cuts = {
        { "short", 10, 3, "short", 0 },
        { "推特推特", 2, 3, "推特", 2 },
        { "one\ntwo\nthree", 100, 2, "one\ntwo", 6 },
        { "abcdef", 0, 1, "", 6 },
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.text);
        auto cut = TerminalText::shortened(c.text, c.characters, c.lines);
        EXPECT_EQ(cut.kept, c.kept);
        EXPECT_EQ(cut.leftOut, c.leftOut);
    }
    EXPECT_EQ(TerminalText::columns({ { "推特", "x" }, { "ab", "y", "" }, { "[group]" } }, "  "),
        "  推特  x\n  ab    y\n  [group]\n");
    EXPECT_EQ(TerminalText::wrapped("one two three four", 9, 2), "one two\n  three\n  four");
}

} // namespace
