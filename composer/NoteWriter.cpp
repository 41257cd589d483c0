#include "composer/BodyWriter.h"
#include "composer/Branches.h"
#include "composer/SaveRetry.h"
#include "platform/foundation/NSDate.h"

#include <string>

namespace vellora::composer {

using foundation::NSDate;
using objc::id;
using objc::msgSend;
using objc::SEL;
using objc::sel_registerName;

namespace {

// The note is saved on the main thread, inside the request's handling: a few short tries,
// so that a store that keeps refusing holds up the screen for half a second at most.
constexpr SaveRetry kNoteSaveRetry { 3, std::chrono::milliseconds(100) };

// Calls `visit` with each line of `text`: every newline character (NSString's newline set)
// ends one line, so "a\r\nb" gives "a", "" and "b".
template <class Visit>
void forEachLine(std::u16string_view text, Visit&& visit)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (foundation::isNewline(text[i])) {
            visit(text.substr(start, i - start));
            start = i + 1;
        }
    }
    visit(text.substr(start));
}

// The first line that is not empty; white space counts. Empty when there is none.
NSString titleOf(const NSString& text)
{
    NSString title;
    forEachLine(text.units(), [&](std::u16string_view line) {
        if (title.isEmpty() && !line.empty())
            title = NSString(line);
    });
    return title;
}

// The lines joined as the note shows them, neighbours separated by "<br>" (the template
// "%@<br>%@"), empty lines at the start leaving no trace; then each group of addresses,
// opened by "<br><br>", one "<br><a href=\"%@\">%@</a>" each. Lines and addresses are
// escaped.
NSString contentOf(const ShareRequest& request)
{
    auto appendLinks = [](BodyWriter& content, const std::vector<NSString>& addresses) {
        content.append(u"<br><br>");
        for (const NSString& address : addresses) {
            content.append(u"<br><a href=\"");
            content.appendEscapedHTML(address.units());
            content.append(u"\">");
            content.appendEscapedHTML(address.units());
            content.append(u"</a>");
        }
    };
    return BodyWriter::build([&](BodyWriter& content) {
        forEachLine(request.text->units(), [&](std::u16string_view line) {
            if (!content.isEmpty())
                content.append(u"<br>");
            content.appendEscapedHTML(line);
        });
        if (request.urls)
            appendLinks(content, *request.urls);
        if (request.imageUrls)
            appendLinks(content, *request.imageUrls);
    });
}

} // namespace

void writeNote(const ShareRequest& request)
{
    if (!request.text)
        return;
    if (request.text->length() == 0)
        return;

    NSString title = titleOf(*request.text);
    NSString content = contentOf(request);

    // The notes framework is private: its classes are found by name and spoken to by
    // message send. Without it there is nowhere to write the note.
    objc::Class* noteContextClass = objc::NSClassFromString("NoteContext");
    if (!noteContextClass)
        return;
    id context
        = msgSend<id()>(msgSend<id()>(noteContextClass, sel_registerName("alloc")), sel_registerName("init"));
    msgSend<void(bool)>(context, sel_registerName("enableChangeLogging:"), true);

    id objectContext = msgSend<id()>(context, sel_registerName("managedObjectContext"));
    id store = msgSend<id()>(context, sel_registerName("defaultStoreForNewNote"));

    objc::Class* entities = objc::NSClassFromString("NSEntityDescription");
    SEL insert = sel_registerName("insertNewObjectForEntityForName:inManagedObjectContext:");
    id note = msgSend<id(NSString, id)>(entities, insert, NSString(u"Note"), objectContext);
    id body = msgSend<id(NSString, id)>(entities, insert, NSString(u"NoteBody"), objectContext);

    msgSend<void(NSString)>(body, sel_registerName("setContent:"), content);
    msgSend<void(id)>(body, sel_registerName("setOwner:"), note);

    msgSend<void(id)>(note, sel_registerName("setStore:"), store);
    msgSend<void(std::int64_t)>(note, sel_registerName("setIntegerId:"),
        msgSend<std::int64_t()>(context, sel_registerName("nextIndex")));
    msgSend<void(NSString)>(note, sel_registerName("setTitle:"), title);
    msgSend<void(NSString)>(note, sel_registerName("setSummary:"), title);
    msgSend<void(id)>(note, sel_registerName("setBody:"), body);
    msgSend<void(NSDate)>(note, sel_registerName("setCreationDate:"), NSDate::date());
    msgSend<void(NSDate)>(note, sel_registerName("setModificationDate:"), NSDate::date());

    // The inserted objects stay in the context until a save takes them, so each try
    // saves the same note again.
    std::string what = "a note (" + std::to_string(request.text->length()) + " characters)";
    saveWithRetries(kNoteSaveRetry, what.c_str(), [&]() -> std::optional<std::string> {
        id error;
        if (msgSend<bool(id*)>(context, sel_registerName("saveOutsideApp:"), &error))
            return std::nullopt;
        NSString reason = msgSend<NSString()>(error, sel_registerName("localizedDescription"));
        return reason.isEmpty() ? std::string("the notes store refused it") : reason.UTF8String();
    });
}

} // namespace vellora::composer
