// `vellora notes` and `vellora reminders`: what the device's stores hold.

#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TerminalText.h"
#include "tools/vellora/Verb.h"

#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

namespace vellora::cli {

namespace {

// 2001-01-01T00:00:00Z is 978307200 s after the Unix epoch.
std::string isoDate(double secondsSinceReferenceDate)
{
    // The cast drops the fraction of a second: 86400.9 becomes 978393600 and prints as
    // 2001-01-02T00:00:00Z.
    std::time_t t = std::time_t(secondsSinceReferenceDate + 978307200.0);
    std::tm utc {};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A note's HTML content as the Notes app shows it: a line for each <br>, a link as its
// text, the four escaped characters as themselves; each line at `indent`, its control
// characters escaped.
std::string contentLines(const std::string& html, const std::string& indent)
{
    std::string text, line;
    auto endLine = [&] {
        text += indent + TerminalText::indented(TerminalText::escaped(line), indent) + "\n";
        line.clear();
    };
    static const std::pair<std::string_view, char> entities[]
        = { { "&amp;", '&' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' } };
    for (std::size_t i = 0; i < html.size();) {
        if (html.compare(i, 4, "<br>") == 0) {
            endLine();
            i += 4;
            continue;
        }
        if (html[i] == '<') {
            std::size_t end = html.find('>', i);
            i = end == std::string::npos ? html.size() : end + 1;
            continue;
        }
        bool replaced = false;
        for (const auto& [entity, character] : entities) {
            if (html.compare(i, entity.size(), entity) == 0) {
                line += character;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            line += html[i++];
    }
    endLine();
    return text;
}

int showNotes(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("notes takes no arguments: vellora notes [--json]");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    auto notes = notes::NoteRecords::allNotes();
    if (!notes)
        return deviceFailure("cannot read the notes store: " + notes.error().message);
    if (invocation.json) {
        auto list = nlohmann::json::array();
        for (const auto& note : *notes)
            list.push_back({{"integerId", note.integerId}, {"store", note.store.UTF8String()},
                {"title", note.title.UTF8String()}, {"summary", note.summary.UTF8String()},
                {"content", note.content.UTF8String()}, {"creationDate", isoDate(note.creationDate)},
                {"modificationDate", isoDate(note.modificationDate)}});
        std::cout << list.dump(2) << "\n";
        return kOk;
    }
    if (notes->empty())
        std::cout << "No notes.\n";
    // What a note holds came from a shared page: its control characters are shown, never
    // obeyed, and its own line breaks continue under the field they belong to.
    const std::string under = "            ";
    for (const auto& note : *notes) {
        std::cout << "Note " << note.integerId << " in \""
                  << TerminalText::escapedLine(note.store.UTF8String()) << "\"\n"
                  << "  title:    "
                  << TerminalText::indented(TerminalText::escaped(note.title.UTF8String()), under) << "\n"
                  << "  summary:  "
                  << TerminalText::indented(TerminalText::escaped(note.summary.UTF8String()), under) << "\n"
                  << "  content:\n"
                  << contentLines(note.content.UTF8String(), "    ")
                  << "  created:  " << isoDate(note.creationDate) << "\n"
                  << "  modified: " << isoDate(note.modificationDate) << "\n";
    }
    return kOk;
}

int showReminders(const Invocation& invocation)
{
    if (!invocation.args.empty())
        return badUsage("reminders takes no arguments: vellora reminders [--json]");
    if (int failed = invocation.ready(); failed != kOk)
        return failed;
    auto reminders = eventkit::ReminderRecords::allReminders();
    if (!reminders)
        return deviceFailure("cannot read the reminders store: " + reminders.error().message);
    if (invocation.json) {
        auto list = nlohmann::json::array();
        for (const auto& reminder : *reminders)
            list.push_back({{"title", reminder.title.UTF8String()}, {"list", reminder.list.UTF8String()}});
        std::cout << list.dump(2) << "\n";
        return kOk;
    }
    if (reminders->empty())
        std::cout << "No reminders.\n";
    // A title of several lines goes on under its first, so that a line of a shared page
    // never reads as a reminder of its own.
    for (const auto& reminder : *reminders) {
        std::string list = "[" + TerminalText::escapedLine(reminder.list.UTF8String()) + "] ";
        std::cout << list
                  << TerminalText::indented(TerminalText::escaped(reminder.title.UTF8String()),
                         std::string(TerminalText::displayWidth(list), ' '))
                  << "\n";
    }
    return kOk;
}

// Constructing the object registers the verb. The first run of two spaces in the usage divides
// syntax from description for VerbHelp::textFor, so the syntax itself must keep to single spaces.
const Verb notesVerb("notes", "notes [--json]                 what the notes store holds", showNotes);
const Verb remindersVerb("reminders", "reminders [--json]             what the reminders store holds", showReminders);

} // namespace

} // namespace vellora::cli
