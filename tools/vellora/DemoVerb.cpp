// `vellora demo [--keep]`: a guided tour of Vellora on a phone of its own. It makes a fresh
// device root in a temporary folder, serves a small web site of three pages on 127.0.0.1,
// and, as a person would, selects the three pages in a web view and shares them to Twitter,
// Mail, Message, Notes and Reminders, then switches an action off and a limit down in the
// Settings app and shares again. Each step runs the real `vellora` (and so the real app,
// settings and springboard processes) and prints what the phone shows. At the end the
// device is stopped and its folder removed, unless --keep. With --json the whole tour is
// printed as one JSON document instead.

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NSString.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/LoopbackHttpServer.h"
#include "tools/common/TemporaryFolder.h"
#include "tools/vellora/DemoSite.h"
#include "tools/vellora/Verb.h"
#include "tools/vellora/VelloraRun.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Columns of the terminal text, indentation and bars included; say() and quote() subtract theirs
// before they wrap.
constexpr std::size_t kWidth = 78;
// The failure message in waitFor spells this limit out as 10 seconds, so the two have to change
// together.
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(40);

// Of the type a signal handler may write. It is never cleared: once set, the next act() or
// waitFor() that looks at it ends the tour.
volatile std::sig_atomic_t s_interrupted = 0;

// Just sets the flag instead of exiting, so that run() still reaches finish(), which stops the
// device and deals with the folder.
void noteInterrupt(int)
{
    s_interrupted = 1;
}

using Run = VelloraRun;

// --- Text for the terminal -----------------------------------------------------------

// `text` broken into lines of at most `width` columns (counted in code points): a line
// that fits stays as it is, a longer one is broken at its last blank that fits (or hard,
// when it has none). The text's own line breaks are kept.
std::vector<std::string> wrapped(const std::string& text, std::size_t width)
{
    // Byte offset of the first `columns` code points of `s`.
    auto prefix = [](const std::string& s, std::size_t columns) {
        std::size_t at = 0;
        for (std::size_t seen = 0; at < s.size(); ++at) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. For "né!"
            // and 2 columns the loop passes n and both bytes of é and stops at offset 3, so a
            // character is never split.
            if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && seen++ == columns)
                break;
        }
        return at;
    };
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // `width` must be at least 1: with 0 nothing would be cut off and the loop would not end.
        while (prefix(line, width) < line.size()) {
            std::size_t fits = prefix(line, width);
            // The search includes the blank just after the last column, so a word that fills the
            // line exactly stays on it: "hello world" at width 5 gives "hello" and "world".
            std::size_t blank = line.rfind(' ', fits);
            // A blank at position 0 counts as none, because cutting there would not shorten the
            // line.
            std::size_t cut = blank == std::string::npos || blank == 0 ? fits : blank;
            std::string head = line.substr(0, cut);
            head.erase(head.find_last_not_of(' ') + 1);
            lines.push_back(head);
            // Drops the blanks at the break too, so the next line starts with a word. If nothing
            // but blanks is left, the line becomes empty.
            line.erase(0,
                line.find_first_not_of(' ', cut) == std::string::npos ? line.size()
                                                                      : line.find_first_not_of(' ', cut));
        }
        lines.push_back(line);
    }
    // Empty text still gives one empty line, so a caller that prints the pieces prints a line for
    // it.
    if (lines.empty())
        lines.emplace_back();
    return lines;
}

std::string withThousands(std::size_t n)
{
    std::string digits = std::to_string(n);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: in 12345 that is
        // before the 3, giving 12,345. The test of i keeps 123 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string plural(std::size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The word as it would be typed in a shell. An empty word becomes a pair of quotes, as it would
// otherwise vanish from the command line.
std::string shellWord(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t'\"$&;|<>()\\*?") == std::string::npos)
        return word;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// How the person's shell runs this vellora: by its name when the first vellora on PATH is
// this one, else by its full path (scripts/demo puts nothing on PATH).
std::string thisVelloraCommand()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return "vellora";
    std::istringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty entry in PATH means the current folder.
        fs::path candidate = fs::path(folder.empty() ? "." : folder) / "vellora";
        // The first executable found decides, since that is the one the shell would run. When it
        // is another program, the full path is needed even if this vellora comes later on PATH.
        if (::access(candidate.c_str(), X_OK) == 0)
            return fs::equivalent(candidate, self, error) ? "vellora" : shellWord(self.string());
    }
    return shellWord(self.string());
}

// The length in UTF-16 units, which can differ from the code points that wrapped() counts: an
// emoji outside the basic plane is two units but one code point.
std::size_t utf16Length(const std::string& utf8)
{
    return foundation::NSString::fromUTF8(utf8).units().size();
}

// The text of HTML as the mail body and the note content hold it: the five escapes undone.
std::string unescaped(std::string text)
{
    // &amp; must come last: undone first, it would turn "&amp;lt;" into "&lt;" and then into "<",
    // one level too far.
    const std::pair<const char*, const char*> escapes[]
        = { { "&lt;", "<" }, { "&gt;", ">" }, { "&quot;", "\"" }, { "&#39;", "'" }, { "&amp;", "&" } };
    for (const auto& [from, to] : escapes) {
        // The search goes on behind the character just put in, so "&amp;amp;" becomes "&amp;" and
        // is not undone twice.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, std::strlen(from), to);
    }
    return text;
}

// The address of `<a href="X">` or `<img src="X">` at the start of `fragment`.
std::optional<std::string> attribute(const std::string& fragment, const std::string& opening)
{
    // `opening` runs up to and including the quote before the address, so a tag with another
    // attribute first gives nothing.
    if (!fragment.starts_with(opening))
        return std::nullopt;
    // The first quote ends the address; a quote within it is expected as &quot;, which unescaped()
    // then undoes.
    auto end = fragment.find('"', opening.size());
    if (end == std::string::npos)
        return std::nullopt;
    return unescaped(fragment.substr(opening.size(), end - opening.size()));
}

std::string joinedNames(const std::vector<std::string>& names)
{
    std::string text;
    // Three names give "a, b and c" and two give "a and b". The first is tested before the last,
    // so a single name gets no "and".
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// --- The tour ------------------------------------------------------------------------

class Tour {
public:
    // Takes the options and does nothing else; the folder, the server and the device come with
    // prepare().
    Tour(bool json, bool keep)
        : m_json(json)
        , m_keep(keep)
    {
    }

    int run()
    {
        // The chain ends at the first step that answers false, and the order matters. prepare()
        // builds what the others use, showSelection() sets the pasteboard that
        // showPasteboardKept() compares, Twitter is shared to before changeSettings() switches it
        // off, and showLog() comes after the last share.
        bool finished = prepare() && startPhone() && showSelection() && showMenu("menu") && shareToTwitter()
            && shareToMail() && shareToMessage() && shareToNotes() && shareToReminders()
            && showPasteboardKept() && changeSettings() && showLog();
        // Runs after a failed or interrupted step as well, so the phone is stopped either way.
        finish();
        if (!finished) {
            // The steps gathered up to the failure are still printed as JSON; the reason is handed
            // to deviceFailure().
            if (m_json)
                std::cout << m_report.dump(2) << "\n";
            return deviceFailure("the demo stopped: " + m_failure);
        }
        if (m_json)
            std::cout << m_report.dump(2) << "\n";
        return kOk;
    }

private:
    // --- Output: printed at once in the terminal, gathered into m_report for --json ---

    void heading(const std::string& title)
    {
        // Opens a step. record() and shell() write into the last element of "steps", so a step
        // calls this before either of them.
        ++m_stepNumber;
        m_report["steps"].push_back({ { "step", m_stepNumber }, { "title", title } });
        if (m_json)
            return;
        std::string line = std::to_string(m_stepNumber) + ". " + title;
        std::cout << "\n" << line << "\n" << std::string(line.size(), '-') << "\n";
    }

    // Adds `value` under `key` to the JSON of the current step.
    void record(const std::string& key, json value) { m_report["steps"].back()[key] = std::move(value); }

    // Prints nothing with --json, because stdout must then hold one JSON document and no other
    // text.
    void say(const std::string& text, std::size_t indent = 2)
    {
        if (m_json)
            return;
        for (const auto& line : wrapped(text, kWidth - indent))
            std::cout << std::string(indent, ' ') << line << "\n";
    }

    // Text as it stands, its lines behind a bar; a line too long for the terminal goes on
    // below, indented.
    void quote(const std::string& text, std::size_t indent = 6)
    {
        if (m_json)
            return;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Four columns are kept for the longer of the two bars: at the usual indent of 6 the
            // pieces get 78 - 6 - 4 = 68 columns.
            auto pieces = wrapped(line, kWidth - indent - 4);
            for (std::size_t i = 0; i < pieces.size(); ++i)
                std::cout << std::string(indent, ' ') << (i == 0 ? "| " : "|   ") << pieces[i] << "\n";
        }
        // getline gives no line after a final line break, so the bare bar stands for it: "a\n"
        // shows a line with a and an empty one.
        if (text.empty() || text.ends_with('\n'))
            std::cout << std::string(indent, ' ') << "|\n";
    }

    void shell(const std::vector<std::string>& words)
    {
        // The words are recorded as shown, with SELECTION not replaced; the words it stands for
        // are in the report's "selection".
        m_report["steps"].back()["commands"].push_back(words);
        if (m_json)
            return;
        std::string line = "$ vellora";
        for (const auto& word : words)
            line += " " + (word == "SELECTION" ? word : shellWord(word));
        std::cout << "\n  " << line << "\n";
    }

    // Notes the reason and answers false, so that a step can end with `return fail(...)`. Steps
    // that return a plain false rely on act(), ask() or waitFor() having noted the reason already.
    bool fail(const std::string& what)
    {
        m_failure = what;
        return false;
    }

    // --- Driving the phone -------------------------------------------------------------

    // Runs `vellora --root ROOT words...`; SELECTION stands for the words of the selection.
    Run vellora(const std::vector<std::string>& words, bool machine = false)
    {
        // The root is named on each command, so the verb acts on the tour's own phone and not on
        // another one of the person's.
        std::vector<std::string> line = { "--root", m_root.string() };
        if (machine)
            line.push_back("--json");
        // A word SELECTION is replaced by the words gathered in prepare(): {"share", "Mail",
        // "SELECTION"} becomes share, Mail and then four words for each page.
        for (const auto& word : words) {
            if (word == "SELECTION")
                line.insert(line.end(), m_selection.begin(), m_selection.end());
            else
                line.push_back(word);
        }
        return runVellora(line);
    }

    // Runs a verb as a person would, shown as a command line; fails the tour on an error.
    bool act(const std::vector<std::string>& words)
    {
        shell(words);
        Run run = vellora(words);
        // Tested before the status, because the same Ctrl-C may have ended the child too, and its
        // status would then hide the real reason.
        if (s_interrupted)
            return fail("interrupted");
        if (run.status != 0)
            return fail(
                "vellora " + words.front() + " answered " + std::to_string(run.status) + ": " + run.err);
        // A share waits for what springboard did and tells it in its last line.
        if (words.front() == "share") {
            // One final line break is cut off first, or the last line would always be empty: from
            // "note\nnote written\n" the outcome is "note written". Without an earlier line break
            // the whole text is taken.
            std::string err = run.err.ends_with('\n') ? run.err.substr(0, run.err.size() - 1) : run.err;
            std::string outcome = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
            record("outcome", outcome);
            if (!m_json && !outcome.empty())
                say("The command tells what SpringBoard did: " + outcome, 4);
        }
        // The last word of a tap names the button, and the first line of the output is what the
        // composer said.
        if (!m_json && !run.out.empty() && words.front() == "tap")
            say("The person taps \"" + words.back()
                    + "\"; the composer says: " + run.out.substr(0, run.out.find('\n')),
                4);
        return true;
    }

    // The JSON a verb prints with --json.
    std::optional<json> ask(const std::vector<std::string>& words)
    {
        // Runs the verb with --json and is not shown as a command; a step that wants the command
        // shown calls shell() itself.
        Run run = vellora(words, true);
        if (run.status != 0) {
            m_failure = "vellora --json " + words.front() + " answered " + std::to_string(run.status) + ": "
                + run.err;
            return std::nullopt;
        }
        // The false turns exceptions off: output that is not JSON gives a discarded value, which
        // the next test makes into a failure of the step.
        json parsed = json::parse(run.out, nullptr, false);
        if (parsed.is_discarded()) {
            m_failure = "vellora --json " + words.front() + " printed no JSON";
            return std::nullopt;
        }
        return parsed;
    }

    // Asks with `words` until `holds` answers true, for at most kWaitLimit.
    std::optional<json> waitFor(const std::vector<std::string>& words,
        const std::function<bool(const json&)>& holds, const std::string& what)
    {
        // A steady clock, so setting the system time neither shortens nor stretches the wait.
        auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        do {
            // Asks at least once, and at once, so a state already reached costs no pause. A verb
            // that fails ends the wait immediately with ask()'s reason; it is not tried again.
            auto answer = ask(words);
            if (!answer)
                return std::nullopt;
            if (holds(*answer))
                return answer;
            std::this_thread::sleep_for(kPollInterval);
        } while (std::chrono::steady_clock::now() < deadline && !s_interrupted);
        // The loop also ends on an interrupt, which must not be reported as a timeout. `what` is
        // worded to fit in front of "did not happen".
        m_failure = s_interrupted ? "interrupted" : what + " did not happen within 10 seconds";
        return std::nullopt;
    }

    // A missing "windows" list counts as no window, and a window without a root view controller
    // compares as null, which matches no name.
    static bool composeWindowShown(const json& screen)
    {
        for (const auto& window : screen.value("windows", json::array()))
            if (window.value("rootViewController", json()) == "VelloraViewController")
                return true;
        return false;
    }

    std::optional<json> composerOnScreen(const std::string& kind)
    {
        auto screen = waitFor(
            { "screen" },
            [&](const json& s) {
                // "composer" is null while none is open, and value() throws on anything but an
                // object, so the type is tested first. The kind is compared so that a composer of
                // another sort does not end the wait.
                return s["composer"].is_object() && s["composer"].value("kind", "") == kind;
            },
            "a " + kind + " composer on the screen");
        if (!screen)
            return std::nullopt;
        // Answers a copy of the composer as it was at that moment, which the step can go on
        // describing after the tap has closed it.
        return (*screen)["composer"];
    }

    // Waits until the composer and the window that carried it are both gone. The next share
    // depends on this: springboard drops a request that arrives while a composer is open.
    bool windowGone()
    {
        return bool(waitFor(
            { "screen" }, [](const json& s) { return s["composer"].is_null() && !composeWindowShown(s); },
            "the compose window's removal"));
    }

    // --- The steps ---------------------------------------------------------------------

    bool prepare()
    {
        m_folder = std::make_unique<TemporaryFolder>("vellora-demo");
        if (!*m_folder)
            return fail(m_folder->error());
        m_root = *m_folder / "device";
        // installDeviceRoot() takes no path, so the root has to be current before the call. The
        // environment variable beside it is inherited by the processes started from here.
        device::DeviceRoot::setCurrent(m_root);
        ::setenv("VELLORA_DEVICE", m_root.c_str(), 1);
        if (auto installed = device::installDeviceRoot(); !installed)
            return fail(installed.error().message);

        m_site = DemoSite::harbour();
        auto pages = m_site.writePages(*m_folder / "site");
        if (!pages)
            return fail(pages.error().message);
        // The server starts before the selection is put together, because the page addresses
        // contain its port.
        m_server = std::make_unique<LoopbackHttpServer>(m_site.files);
        if (!m_server->listening())
            return fail(m_server->error());
        // writePages() answers the files in the order of the pages, so index i names the same page
        // in both lists.
        for (std::size_t i = 0; i < pages->size(); ++i) {
            // Each page adds exactly four words, and showSelection() counts on that. The HTML is
            // read from the file while --page-url gives its served address, so a relative image
            // address leads to the server.
            m_selection.insert(m_selection.end(),
                { "--web", (*pages)[i].string(), "--page-url", m_server->url(m_site.pages[i].path) });
        }
        // Replaces the whole report, so it must come before the first heading; a step recorded
        // earlier would be lost.
        m_report = { { "root", m_root.string() }, { "site", m_server->url("/harbour/") },
            { "selection", m_selection }, { "steps", json::array() } };

        if (!m_json) {
            std::cout << "Vellora, a guided tour\n======================\n";
            say("Vellora adds eight share actions to the selection menu of every app on the phone. "
                "This tour runs on a phone of its own: a fresh device root in "
                    + m_root.string()
                    + (m_keep ? " (kept at the end)" : " (removed at the end; --keep keeps it)")
                    + ", and a small web site served on " + m_server->url("/") + ".",
                0);
        }
        return true;
    }

    bool startPhone()
    {
        heading("The phone starts");
        if (!act({ "device", "start" }))
            return false;
        auto status = ask({ "device", "status" });
        if (!status)
            return false;
        // Kept for shareToTwitter(), which names the text limit again.
        m_facts = (*status)["facts"];
        record("status", *status);
        say("springboard runs as process " + std::to_string((*status)["springboard"].value("pid", 0))
            + ", with VelloraComposer loaded into it from /Library/MobileSubstrate/DynamicLibraries. "
              "Every app that shows a selection menu loads the ActionMenu host, and with it the plug-in "
              "Vellora.bundle.");
        say("The phone answers CoreFoundation " + m_facts["cfVersion"].dump() + ", idiom "
            + m_facts.value("idiom", "") + ", locale " + m_facts.value("locale", "")
            + "; a Twitter post takes at most " + m_facts["composerTextLimit.Twitter"].dump()
            + " characters.");
        return true;
    }

    bool showSelection()
    {
        heading("A person selects three web pages");
        json pages = json::array();
        for (const auto& page : m_site.pages)
            pages.push_back({ { "url", m_server->url(page.path) }, { "title", page.title },
                { "links", page.links }, { "images", page.images } });
        record("pages", pages);
        say("A web view shows three pages of the site, and all three are selected:");
        for (const auto& page : m_site.pages) {
            say(m_server->url(page.path), 4);
            say("\"" + page.title + "\": " + plural(std::size_t(page.links), "link", "links") + " and "
                    + plural(std::size_t(page.images), "image", "images"),
                8);
        }
        say("The plug-in resolves each relative address against the page address. In the commands "
            "below, SELECTION stands for the words that describe this selection, one web view a page:");
        // Walks the selection in groups of four words, one group a page, and shows each as two
        // lines: file, then address.
        for (std::size_t i = 0; i + 3 < m_selection.size(); i += 4)
            say(m_selection[i] + " " + shellWord(m_selection[i + 1]) + "\n  " + m_selection[i + 2] + " "
                    + shellWord(m_selection[i + 3]),
                4);

        // Something has to be on the pasteboard before the first share, or there would be nothing
        // to show as put back later.
        m_pasteboardText = "Buy bread and a tide table";
        say("The pasteboard already holds something of the person's own:");
        if (!act({ "pasteboard", "set", "--text", m_pasteboardText }))
            return false;
        auto pasteboard = ask({ "pasteboard" });
        if (!pasteboard)
            return false;
        // The pasteboard's JSON answer is the baseline, not the text alone, so another change in
        // that answer would be noticed too.
        m_pasteboard = *pasteboard;
        record("pasteboard", m_pasteboard);
        return true;
    }

    // `name` is the key in the report and also tells the two uses apart: "menu" opens a step of
    // its own, while "menuAfter" adds to the settings step.
    bool showMenu(const std::string& name)
    {
        if (name == "menu")
            heading("The selection menu");
        // Shows the command as a person would type it and then asks for JSON, so the entries can
        // be laid out here.
        shell({ "menu", "SELECTION" });
        auto menu = ask({ "menu", "SELECTION" });
        if (!menu)
            return false;
        record(name, *menu);
        say("The app builds the menu; Vellora's entries, in order (title, action):");
        int number = 0;
        for (const auto& entry : *menu) {
            std::string title = entry.value("title", "");
            // Pads the title to 15 columns and leaves at least one blank after a longer one: a
            // title of 7 letters gets 8 blanks.
            say(std::to_string(++number) + ". " + title
                    + std::string(title.size() < 15 ? 15 - title.size() : 1, ' ') + entry.value("action", ""),
                4);
        }
        return true;
    }

    // Gives, for instance, "1,200, 950 and 3,400 bytes". The caller leaves it out for an empty
    // list, which would give the unit alone.
    std::string imageSizes(const json& images)
    {
        std::vector<std::string> sizes;
        for (const auto& image : images)
            sizes.push_back(withThousands(image.value("bytes", std::size_t(0))));
        return joinedNames(sizes) + " bytes";
    }

    // `before` must be an earlier size of the same list, which only grows while the server runs; a
    // larger number would wrap around.
    std::size_t fetchesSince(std::size_t before) const { return m_server->requests().size() - before; }

    // The paths the site was asked for so far, in order, each with the status it got ("200 /a.png").
    std::vector<std::string> fetches() const
    {
        std::vector<std::string> lines;
        for (const auto& request : m_server->requests())
            lines.push_back(std::to_string(request.status) + " " + request.path);
        return lines;
    }

    bool shareToTwitter()
    {
        heading("Share to Twitter");
        // Taken before the share, so that the images this share fetches can be told from requests
        // made earlier.
        std::size_t fetched = m_server->requests().size();
        if (!act({ "share", "Twitter", "SELECTION" }))
            return false;
        auto composer = composerOnScreen("social");
        if (!composer)
            return false;
        record("composer", *composer);
        record("fetches", fetches());
        std::string text = composer->value("initialText", "");
        say("The plug-in copied the selection, read the pasteboard and put it back, scanned the three "
            "pages' HTML for links and images and fetched "
            + plural(fetchesSince(fetched), "image", "images")
            + " from the site, one after another. SpringBoard opened its window above the app with the "
              "post sheet for "
            + composer->value("serviceType", "") + ":");
        // The composer holds just what the sheet accepted, so the full text is read from the last
        // message in the log. When the log is empty, `whole` stays empty and the remark about
        // shortening is left out.
        std::string whole;
        if (auto log = ask({ "log" }); log && !(*log)["messages"].empty())
            whole = (*log)["messages"].back()["userInfo"].value("text", "");
        // Both are measured in UTF-16 units, so they can be compared with each other.
        std::size_t length = utf16Length(text), wholeLength = utf16Length(whole);
        say("Text, " + std::to_string(length) + " characters (the sheet takes at most "
                + m_facts["composerTextLimit.Twitter"].dump()
                + (wholeLength > length ? "; of the selection's " + withThousands(wholeLength)
                            + " characters it took the longest beginning it accepts"
                                        : std::string())
                + "):",
            4);
        quote(text);
        const json& images = (*composer)["images"];
        say("Images: " + std::to_string(images.size())
                + (images.empty() ? "" : " (" + imageSizes(images) + ")"),
            4);
        say("Links: " + std::to_string((*composer)["urls"].size()), 4);
        for (const auto& url : (*composer)["urls"])
            say(url.get<std::string>(), 6);
        // The comma expression prints the sentence once the window has really gone and then counts
        // as true, so the step's answer rests on the tap and the wait.
        return act({ "tap", "post" }) && windowGone()
            && (say("Half a second later the window is gone."), true);
    }

    // The mail body paragraph by paragraph: text behind a bar, links and images named.
    void showMailBody(const std::string& html)
    {
        std::string body = html;
        // 12 and 14 are the lengths of the opening and closing tags around the body; each is
        // removed if it is there.
        if (body.starts_with("<html><body>"))
            body.erase(0, 12);
        if (body.ends_with("</body></html>"))
            body.erase(body.size() - 14);
        for (std::size_t at = 0; at < body.size();) {
            // Shows paragraphs as long as one follows directly on another and stops at anything
            // else.
            if (body.compare(at, 3, "<p>") != 0)
                break;
            std::size_t end = body.find("</p>", at);
            if (end == std::string::npos)
                break;
            // 3 and 4 are the lengths of <p> and </p>: in "<p>Hi</p>" the end tag is at 5, the
            // paragraph is the 2 characters from 3, and the next one would start at 9.
            std::string paragraph = body.substr(at + 3, end - at - 3);
            at = end + 4;
            if (paragraph.empty())
                continue;
            // A paragraph that starts with a link or an image is named by its address alone; the
            // rest of it is not shown.
            if (auto link = attribute(paragraph, "<a href=\""))
                say("link   " + *link, 6);
            else if (auto image = attribute(paragraph, "<img src=\""))
                say("image  " + *image, 6);
            else
                quote(unescaped(paragraph));
        }
    }

    bool shareToMail()
    {
        heading("Share to Mail");
        if (!act({ "share", "Mail", "SELECTION" }))
            return false;
        auto composer = composerOnScreen("mail");
        if (!composer)
            return false;
        record("composer", *composer);
        std::string html = composer->value("htmlBody", "");
        say("The mail composer opens, recipients and subject left to the person. Its body is HTML of "
            + withThousands(html.size()) + " characters; paragraph by paragraph:");
        showMailBody(html);
        const json& attachments = (*composer)["attachments"];
        say("Attachments: "
                + (attachments.empty() ? std::string("none (a mail attaches the images that were on the "
                                                     "pasteboard; the page's images are referenced above)")
                                       : std::to_string(attachments.size())),
            4);
        return act({ "tap", "send" }) && windowGone();
    }

    // Used for both shares to Message, so the list before and after the lower image limit can be
    // compared line by line.
    void showAttachments(const json& attachments)
    {
        say("Attachments: "
                + (attachments.empty() ? std::string("none") : std::to_string(attachments.size())),
            4);
        for (const auto& attachment : attachments)
            say(attachment.value("fileName", "") + "  " + attachment.value("type", "") + ", "
                    + withThousands(attachment.value("bytes", std::size_t(0))) + " bytes",
                6);
    }

    bool shareToMessage()
    {
        heading("Share to Message");
        if (!act({ "share", "Message", "SELECTION" }))
            return false;
        auto composer = composerOnScreen("message");
        if (!composer)
            return false;
        record("composer", *composer);
        say("The message composer opens with a plain body (the text, then the links) and the fetched "
            "images attached:");
        say("Body:", 4);
        quote(composer->value("body", ""));
        showAttachments((*composer)["attachments"]);
        // The composer has to be closed before the next step shares again, even though a note
        // opens none itself.
        return act({ "tap", "send" }) && windowGone();
    }

    bool shareToNotes()
    {
        heading("Share to Notes");
        // The number of notes before the share; a longer list afterwards is how the new note is
        // recognised.
        auto before = ask({ "notes" });
        if (!before)
            return false;
        if (!act({ "share", "Notes", "SELECTION" }))
            return false;
        auto notes = waitFor(
            { "notes" }, [&](const json& n) { return n.size() > before->size(); }, "a new note");
        if (!notes)
            return false;
        // Takes the last entry as the new note, which rests on the verb listing notes in the order
        // they were added.
        const json& note = notes->back();
        record("note", note);
        // The screen is looked at after the note exists. A compose window found there is mentioned
        // in the text but does not fail the tour.
        auto screen = ask({ "screen" });
        if (!screen)
            return false;
        say("Nothing opens on the screen"
            + std::string(composeWindowShown(*screen) ? " (yet a window is shown!)" : "")
            + ": the note goes straight into the notes database. Note " + note["integerId"].dump() + " in \""
            + note.value("store", "") + "\":");
        say("Title:    " + note.value("title", ""), 4);
        say("Summary:  " + note.value("summary", ""), 4);
        say("Created:  " + note.value("creationDate", ""), 4);
        say("Content (an HTML fragment, line by line):", 4);
        std::string content = note.value("content", "");
        std::size_t blanks = 0;
        // The <= lets an empty last line through when the content ends in <br>. For "a<br><br>b"
        // the pieces are "a", "" and "b"; the last has no <br> after it, so `at` ends up past the
        // size and the loop stops.
        for (std::size_t at = 0; at <= content.size();) {
            std::size_t end = std::min(content.find("<br>", at), content.size());
            std::string line = content.substr(at, end - at);
            at = end + 4;
            if (line.empty()) {
                // Several empty lines in a row are shown as one bar; the count starts again at the
                // next line with text.
                if (++blanks == 1)
                    quote("");
                continue;
            }
            blanks = 0;
            if (auto link = attribute(line, "<a href=\""))
                say("link  " + *link, 8);
            else
                quote(unescaped(line));
        }
        return true;
    }

    bool shareToReminders()
    {
        heading("Share to Reminders");
        auto before = ask({ "reminders" });
        if (!before)
            return false;
        if (!act({ "share", "Reminders", "SELECTION" }))
            return false;
        // The reminder is written from another thread of springboard once access is granted, so
        // the list is polled as for notes and not read just once.
        auto reminders = waitFor(
            { "reminders" }, [&](const json& r) { return r.size() > before->size(); }, "a new reminder");
        if (!reminders)
            return false;
        const json& reminder = reminders->back();
        record("reminder", reminder);
        say("Nothing opens on the screen either. Once access to reminders is granted, a reminder is "
            "written to the list \""
            + reminder.value("list", "") + "\", its title the whole text, line breaks included:");
        quote(reminder.value("title", ""));
        return true;
    }

    bool showPasteboardKept()
    {
        heading("The pasteboard is as it was");
        shell({ "pasteboard" });
        auto pasteboard = ask({ "pasteboard" });
        if (!pasteboard)
            return false;
        record("pasteboard", *pasteboard);
        // Compares the whole answer with the one saved in showSelection(). A difference ends the
        // tour, since the text that follows would be untrue.
        if (*pasteboard != m_pasteboard)
            return fail("the pasteboard changed: " + pasteboard->dump());
        say("Each share copied the selection onto the pasteboard, read it, and put back what was "
            "there. It still holds only the person's own text:");
        quote(m_pasteboardText);
        return true;
    }

    static std::string settingValue(const json& row)
    {
        const json& value = row["value"];
        if (value.is_boolean())
            return value.get<bool>() ? "on" : "off";
        if (value.is_number_integer()) {
            // The limits as `settings set` takes them: -1 reads "no limit", 0 "none" and 1 "at
            // most 1".
            auto n = value.get<long long>();
            return n < 0 ? "no limit" : n == 0 ? "none" : "at most " + std::to_string(n);
        }
        // A value of another type is shown as its JSON.
        return value.dump();
    }

    bool showSettingsPage(const std::string& name)
    {
        auto page = ask({ "settings" });
        if (!page)
            return false;
        // The caller gives a different name before and after the change; under the same name the
        // second page would overwrite the first in this step.
        record(name, *page);
        for (const auto& row : (*page)["rows"]) {
            std::string title = row.value("name", "");
            say(title + std::string(title.size() < 16 ? 16 - title.size() : 1, ' ') + settingValue(row), 4);
        }
        return true;
    }

    bool changeSettings()
    {
        heading("The Settings app: an action off, a limit down");
        shell({ "settings" });
        say("The plug-in's page in the Settings app:");
        if (!showSettingsPage("settings"))
            return false;
        // The second change is made only if the first succeeded. Both are finished before the page
        // and the menu are read again.
        if (!act({ "settings", "set", "AMPluginEnabled-VLTwitter", "false" })
            || !act({ "settings", "set", "VelloraImages", "1" }))
            return false;
        say("The pane rewrote the host's settings file and posted its change notification; every "
            "process with the plug-in loaded reads the settings again. The page now:");
        if (!showSettingsPage("settingsAfter"))
            return false;
        if (!showMenu("menuAfter"))
            return false;
        say("Twitter is gone from the menu. A share to Message now carries one image at most:");
        if (!act({ "share", "Message", "SELECTION" }))
            return false;
        auto composer = composerOnScreen("message");
        if (!composer)
            return false;
        record("composer", *composer);
        showAttachments((*composer)["attachments"]);
        // Cancelled and not sent: the attachments were all this share was for. The window still
        // has to go before the tour moves on.
        return act({ "tap", "cancel" }) && windowGone();
    }

    bool showLog()
    {
        heading("What crossed from the app to SpringBoard");
        shell({ "log" });
        auto log = ask({ "log" });
        if (!log)
            return false;
        std::vector<std::string> services;
        // Lists each message in the log, not just those of this step. By now the tour has run six
        // shares, with Message among them twice.
        for (const auto& message : (*log)["messages"])
            services.push_back(message["userInfo"].value("service", "?"));
        record("services", services);
        say("The messaging center delivered " + plural(services.size(), "share request", "share requests")
            + ", one for each share, each a one-way message \"com.tarnwick.vellora2.post\": "
            + joinedNames(services) + ". Nothing came back to the app.");
        return true;
    }

    void finish()
    {
        // The root is empty when the temporary folder could not be made; there is then no phone to
        // stop.
        if (!m_root.empty()) {
            // Called without act(), which would add a command to the report and give up on an
            // interrupt: the phone has to be stopped after Ctrl-C too.
            Run stopped = vellora({ "device", "stop" });
            // An earlier failure is kept, as it is the reason the tour ended.
            if (stopped.status != 0 && m_failure.empty())
                m_failure
                    = "vellora device stop answered " + std::to_string(stopped.status) + ": " + stopped.err;
        }
        // The server and the folder go after the phone has stopped, because springboard works in
        // that folder as long as it runs.
        m_server.reset();
        if (!m_folder || !*m_folder)
            return;
        if (m_keep) {
            // Has to be called before the Tour is destroyed, since m_folder goes with it.
            m_folder->keep();
            say("\nThe phone is switched off and kept in " + m_root.string()
                    + ". Look around with: " + thisVelloraCommand() + " --root " + shellWord(m_root.string())
                    + " notes (or screen, log, settings...)",
                0);
            return;
        }
        // Destroys the folder here and not with the Tour, so it is gone before the sentence says
        // so.
        m_folder.reset();
        say("\nThe phone is switched off and its folder removed.", 0);
    }

    const bool m_json;
    const bool m_keep;
    std::unique_ptr<TemporaryFolder> m_folder;
    // Empty until prepare() has its folder; finish() takes that as the sign that there is nothing
    // to stop.
    fs::path m_root;
    DemoSite m_site;
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Four words a page, in page order, put wherever a command says SELECTION.
    std::vector<std::string> m_selection;
    json m_facts;
    // The pasteboard as the person left it, for the comparison after the shares.
    json m_pasteboard;
    std::string m_pasteboardText;
    // An object from the start, so a tour that fails early in prepare() still prints valid JSON,
    // namely {}.
    json m_report = json::object();
    int m_stepNumber = 0;
    // The reason the tour ended, as the last failing call noted it; empty while nothing has
    // failed.
    std::string m_failure;
};

int demo(const Invocation& invocation)
{
    bool keep = false;
    // Each word has to be --keep; giving it twice does no harm. Nothing has been created yet when
    // another word is refused.
    for (const auto& word : invocation.args) {
        if (word != "--keep")
            return badUsage("demo takes only --keep (and --json), not \"" + word + "\"");
        keep = true;
    }
    // The braces leave sa_flags at zero. Both signals are handled before the tour makes its
    // folder, so from then on an interrupt leads through finish() and does not end the process on
    // the spot.
    struct sigaction action { };
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return Tour(invocation.json, keep).run();
}

// Registered like the other verbs, during static initialisation; the words after `demo` reach the
// handler in args.
const Verb s_demo("demo", "demo [--keep]          a guided tour on a fresh phone of its own", &demo);

} // namespace

} // namespace vellora::cli
