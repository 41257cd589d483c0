/*
 * Builds the help texts as strings and leaves printing to the caller. What a verb does comes from
 * its registered usage string; its options, example and extra notes come from a static table keyed
 * by verb name. The tabular parts go through one layout helper, which lines up two columns and
 * wraps the second. The option list for mistyped words is parsed back out of the same rows the
 * help shows, so the wording of a row's first column is data as well as text. The tables are built
 * on first use and not changed afterwards, so the calls need no order.
 */
#include "tools/vellora/VerbHelp.h"

#include "tools/common/TerminalText.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace vellora::cli {

namespace {

constexpr std::size_t kWidth = 80;
// Where a table's descriptions start, at most: a longer first column puts its description
// on the next line.
constexpr std::size_t kDescriptionColumn = 32;

// One line of a help table. For options, `words` is also parsed by optionsOf(): a word beginning
// with "--" counts as an option name, so it must be spelled exactly as it is typed.
struct Row {
    std::string words; // "--port N": the option and its value
    std::string description;
};

// What the help tells of a verb beyond its usage string. details() fills it by position, so a new
// field belongs at the end, or each entry there has to be adjusted.
struct Details {
    std::vector<Row> options;
    // Printed two spaces in and not wrapped, so it has to fit the line by itself.
    std::string example;
    // Adds selectionRows() both to the verb's help and to what optionsOf() answers.
    bool takesSelection = false;
    // Adds only a paragraph of service names to the help; optionsOf() does not look at it, a
    // service being a plain word and no option.
    bool takesService = false;
    std::string about; // a paragraph after the options
};

const Row kJson = { "--json", "print it as JSON" };

// Shared by the general help, the help of verbs that take a selection, and optionsOf(). The last
// row names no option: none of its words begins with a dash, so parsing it adds nothing.
const std::vector<Row>& selectionRows()
{
    static const std::vector<Row> s_rows = {
        { "--text STR", "a text view with STR selected" },
        { "--text-file FILE",
            "the same with the text of FILE (as long as it is: no command line carries it)" },
        { "--text -", "the same with the text of standard input" },
        { "--web FILE.html --page-url URL [--charset NAME]",
            "a web view showing the page loaded from URL (an absolute address); UTF-8 unless NAME is given" },
        { "--webarchive FILE", "a web view showing a saved web archive, all selected" },
        { "--image FILE", "an image view (PNG, JPEG or GIF)" },
        { "--url URL", "a link (an absolute address)" },
        { "--no-copy", "the view cannot copy (the menu offers nothing)" },
        { "several of them", "one selection of several items, copied in that order" },
    };
    return s_rows;
}

// Keyed by the exact registered name, both words where there are two. A verb missing here still
// gets its usage and description, but no options or example. Being local to the function, the map
// is built at the first call and copies kJson then.
const std::map<std::string, Details>& details()
{
    static const std::map<std::string, Details> s_details = {
        { "demo", { { { "--keep", "keep the tour's device root" }, kJson }, "vellora demo --keep" } },
        { "device get", { { kJson }, "vellora device get composerTextLimit.Twitter" } },
        { "device reset", { { kJson }, "vellora --root /tmp/phone device reset" } },
        { "device set", { { kJson }, "vellora device set remindersAccess denied" } },
        { "device start", { { kJson }, "vellora device start" } },
        { "device status", { { kJson }, "vellora --json device status" } },
        { "device stop", { { kJson }, "vellora device stop" } },
        { "home", { { kJson }, "vellora home" } },
        { "lock", { { kJson }, "vellora lock" } },
        { "log", { { kJson }, "vellora log" } },
        { "menu", { { kJson }, "vellora menu --text \"The harbour at dawn\"", true } },
        { "notes", { { kJson }, "vellora notes" } },
        { "pasteboard", { { kJson }, "vellora pasteboard" } },
        { "pasteboard clear", { { kJson }, "vellora pasteboard clear" } },
        { "pasteboard restore", { { kJson }, "vellora pasteboard restore" } },
        { "pasteboard set", { { kJson }, "vellora pasteboard set --url https://harbour.example/", true } },
        { "reminders", { { kJson }, "vellora reminders" } },
        { "rotate", { { kJson }, "vellora rotate 3" } },
        { "sample-archive", { { kJson }, "vellora sample-archive saved.webarchive" } },
        { "screen", { { kJson }, "vellora screen" } },
        { "settings", { { kJson }, "vellora settings" } },
        { "settings set", { { kJson }, "vellora settings set VelloraImages 2" } },
        { "settings unset", { { kJson }, "vellora settings unset VelloraImages" } },
        { "share",
            { { { "--progress",
                    "tell each image fetch on standard error (the default when standard error is a "
                    "terminal)" },
                  { "--no-wait",
                      "only send: do not wait for what springboard did with the request (by default the "
                      "share waits, at most 10 s, tells the outcome on standard error and exits 1 when "
                      "the share did not arrive)" },
                  { "--wait", "the default, waiting for the outcome (taken for the scripts that say it)" },
                  kJson },
                "vellora share Twitter --text \"The harbour at dawn\"", true, true } },
        { "tap", { { kJson }, "vellora tap post" } },
        { "unlock", { { kJson }, "vellora unlock" } },
        { "view",
            { { { "--port N", "serve on 127.0.0.1:N (default: a free port)" },
                  { "--screenshot FILE",
                      "render the screen once into FILE (PNG, headless Chromium) and exit" },
                  kJson },
                "vellora view --port 8730", false, false,
                "Prints the one address that opens the view, http://127.0.0.1:N/?key=KEY (a new random key "
                "each run). The browser trades the key for a cookie (HttpOnly, SameSite=Strict) and goes on "
                "to /; without that cookie every page, state, picture and action answers 403, so no other "
                "user of the machine gets in. Each client is bounded: connections (256, 128 per user), "
                "request head (32 KiB, 64 lines), body (64 KiB), a whole request 15 s; answers are never "
                "ranged." } },
    };
    return s_details;
}

// Rows as a table: the words at two spaces in, the descriptions lined up and wrapped.
std::string table(const std::vector<Row>& rows)
{
    std::size_t widest = 0;
    for (const auto& row : rows)
        widest = std::max(widest, TerminalText::displayWidth(row.words));
    // Two spaces of indent, the widest words, two spaces of gap, capped at kDescriptionColumn. For
    // the exit statuses the widest is "128+N", 5 wide, so descriptions start at column 9; a first
    // column 47 wide would give 51 and is held at 32.
    std::size_t column = std::min(2 + widest + 2, kDescriptionColumn);
    std::string text;
    for (const auto& row : rows) {
        std::string line = "  " + row.words;
        // Measured with the indent included. A row needing more than the column less its gap is
        // ended here and its description starts on a fresh line, at width 0. The widest row of an
        // uncapped table fits exactly: its width plus 2 equals the column.
        std::size_t width = TerminalText::displayWidth(line);
        if (width + 2 > column)
            line += "\n", width = 0;
        // The break above keeps `width` no greater than `column`, so this unsigned subtraction
        // cannot wrap round.
        line.append(column - width, ' ');
        text += line + TerminalText::wrapped(row.description, kWidth, column) + '\n';
    }
    return text;
}

// "syntax  what it does": the verb's usage in its two parts.
std::pair<std::string, std::string> usageParts(const RegisteredVerb& verb)
{
    // The first run of two spaces parts syntax from description, so the syntax itself must use
    // single spaces. In "home  go home" the gap is at 4 and the description starts at 6. With no
    // gap, or nothing after it, the description is empty.
    std::size_t gap = verb.usage.find("  ");
    std::size_t start = gap == std::string::npos ? gap : verb.usage.find_first_not_of(' ', gap);
    return { verb.usage.substr(0, gap),
        start == std::string::npos ? std::string() : verb.usage.substr(start) };
}

std::string firstWord(const std::string& name)
{
    // Without a space find() gives npos, and substr() then keeps the whole name: "device start"
    // gives "device", "lock" gives "lock".
    return name.substr(0, name.find(' '));
}

// The pointers lead into `verbs`, which must outlive the result and not be resized meanwhile. A
// verb named just `group` is a member too, and the order of `verbs` is kept.
std::vector<const RegisteredVerb*> groupOf(const std::string& group, const std::vector<RegisteredVerb>& verbs)
{
    std::vector<const RegisteredVerb*> members;
    for (const auto& verb : verbs) {
        if (firstWord(verb.name) == group)
            members.push_back(&verb);
    }
    return members;
}

std::vector<Row> usageRows(const std::vector<const RegisteredVerb*>& verbs)
{
    std::vector<Row> rows;
    for (const auto* verb : verbs) {
        auto [syntax, description] = usageParts(*verb);
        rows.push_back({ syntax, description });
    }
    return rows;
}

std::string paragraph(const std::string& text)
{
    return TerminalText::wrapped(text, kWidth, 0) + '\n';
}

// "usage: vellora [--root DIR] [--json] SYNTAX", its syntax going on below when long.
std::string usageLine(const std::string& syntax)
{
    // 7 is the length of "usage: ", which stands before the wrapped text on its first line.
    return "usage: " + TerminalText::wrapped("vellora [--root DIR] [--json] " + syntax, kWidth, 7) + "\n";
}

// The one table of what `vellora` answers, for every verb.
std::vector<Row> exitStatusRows()
{
    return { { "0", "done: it happened" },
        { "1",
            "it did not happen: a share dropped, lost, refused by the device (an entry the menu does "
            "not offer) or not arrived, a tap with no composer it fits, a failure of the device" },
        { "2", "bad usage or bad input, or a bad device root; nothing was changed" },
        { "128+N", "stopped by signal N (TERM, INT, HUP), with the device process the verb ran" } };
}

} // namespace

std::string VerbHelp::general(const std::vector<RegisteredVerb>& verbs)
{
    // usageRows() takes pointers, as groupOf() gives them, so the whole list is handed over in
    // that form.
    std::vector<const RegisteredVerb*> all;
    for (const auto& verb : verbs)
        all.push_back(&verb);
    return "usage: vellora [--root DIR] [--json] VERB...\n"
           "       vellora help [VERB...] | --version\n\nverbs:\n"
        + table(usageRows(all)) + "\nSELECTION (share, menu, pasteboard set):\n" + table(selectionRows())
        + "\n" + paragraph("SERVICE (share): " + joinedWords(serviceNames())) + "\n"
        + paragraph("'vellora help VERB' or 'vellora VERB --help' tells one verb's options and an example.")
        + "\n"
        + paragraph(
            "The device root is DIR, else $VELLORA_DEVICE, else $XDG_DATA_HOME/vellora/device "
            "(~/.local/share/vellora/device). It must be yours alone: a root of another user's, or one "
            "that group or others can write to, is refused.")
        + "\nexit status:\n" + table(exitStatusRows());
}

// `verb` must be an element of `verbs` itself, not a copy, since it is taken out of its group by
// address below.
std::string VerbHelp::textFor(const RegisteredVerb& verb, const std::vector<RegisteredVerb>& verbs)
{
    auto [syntax, description] = usageParts(verb);
    std::string text = usageLine(syntax);
    if (!description.empty())
        text += "\n" + paragraph(description);
    auto found = details().find(verb.name);
    if (found != details().end()) {
        const Details& d = found->second;
        if (d.takesService)
            text += "\n" + paragraph("SERVICE is one of: " + joinedWords(serviceNames()));
        if (d.takesSelection)
            text += "\nSELECTION:\n" + table(selectionRows());
        if (!d.options.empty())
            text += "\noptions:\n" + table(d.options);
        if (!d.about.empty())
            text += "\n" + paragraph(d.about);
        text += "\nexample:\n  " + d.example + "\n";
    }
    auto group = groupOf(verb.name, verbs);
    // The group includes the verb itself, so a size of 1 means it heads nothing. With `settings`,
    // `settings set` and `settings unset` registered the size is 3, and the table lists the two
    // others.
    if (verb.name.find(' ') == std::string::npos && group.size() > 1) {
        // Compares addresses, not names.
        group.erase(std::remove(group.begin(), group.end(), &verb), group.end());
        text += "\nthe other verbs of " + verb.name + ":\n" + table(usageRows(group));
    }
    return text;
}

std::string VerbHelp::textForGroup(const std::string& group, const std::vector<RegisteredVerb>& verbs)
{
    auto members = groupOf(group, verbs);
    if (members.empty())
        return {};
    // The words after the group's name, for the usage line: `device get` and `device set` give
    // "device get|set ...". A verb that is the group's bare name has none to add, yet still gets
    // its row in the table.
    std::vector<std::string> second;
    for (const auto* verb : members) {
        std::string name = verb->name;
        if (name.find(' ') != std::string::npos)
            second.push_back(name.substr(name.find(' ') + 1));
    }
    return usageLine(group + " " + joinedWords(second, "|") + " ...") + "\nverbs:\n"
        + table(usageRows(members)) + "\n"
        + paragraph("'vellora help " + group + " VERB' or 'vellora " + group
            + " VERB --help' tells one verb's options and an example.");
}

// Fixed text: the groups named in it are written out by hand, so a new group of verbs has to be
// added here too.
std::string VerbHelp::textForHelp()
{
    return "usage: vellora help [VERB...]\n"
           "       vellora VERB... --help\n\n"
        + paragraph("Tells what VERB does, its options and an example; a group of verbs (device, settings, "
                    "pasteboard) lists its verbs; without a VERB, every verb, the SELECTION words and the "
                    "services. `vellora --version` names the build (with --json, as a JSON document).")
        + "\nexample:\n  vellora help share\n";
}

std::vector<VerbHelp::Option> VerbHelp::optionsOf(const RegisteredVerb& verb)
{
    // Known to each verb, even one without an entry in details(). A name can occur twice in the
    // answer: a verb whose rows hold kJson gets `--json` again from there.
    std::vector<Option> options = { { "--json", false }, { "--root", true }, { "--help", false } };
    auto add = [&options](const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            std::istringstream words(row.words);
            // `last` starts empty for each row, so a value is never tied to an option of the row
            // before. For "--port N", "--port" is added without a value; then "N" follows a word
            // beginning with a dash and sets takesValue on the newest entry. A lone "-" does not
            // count as a value name.
            for (std::string word, last; words >> word; last = word) {
                std::string name = word.starts_with("[") ? word.substr(1) : word;
                if (name.starts_with("--"))
                    options.push_back({ name, false });
                else if (!options.empty() && last.starts_with("-") && name != "-")
                    options.back().takesValue = true;
            }
        }
    };
    auto found = details().find(verb.name);
    if (found == details().end())
        return options;
    add(found->second.options);
    if (found->second.takesSelection)
        add(selectionRows());
    return options;
}

} // namespace vellora::cli
