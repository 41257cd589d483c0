#include "composer/Branches.h"
#include "composer/HTMLEscape.h"
#include "platform/foundation/NSDate.h"

namespace vellora::composer {

using foundation::NSDate;
using objc::id;
using objc::msgSend;
using objc::SEL;
using objc::sel_registerName;

namespace {

// Joins the lines as the note shows them: neighbours separated by "<br>", empty lines at
// the start leaving no trace. Each line is escaped; the title stays plain text.
void buildTitleAndContent(const NSString& text, NSString& title, NSString& content)
{
    for (const NSString& line : text.componentsSeparatedByNewlines()) {
        if (!line.isEmpty() && title.isEmpty())
            title = line;
        if (!content.isEmpty())
            content = NSString::stringWithFormat(u"%@<br>%@", { content, escapeHTML(line) });
        else
            content = escapeHTML(line);
    }
}

void appendLinks(NSString& content, const std::vector<NSString>& addresses)
{
    content = NSString::stringWithFormat(u"%@<br><br>", { content });
    for (const NSString& address : addresses) {
        NSString escaped = escapeHTML(address);
        content = NSString::stringWithFormat(u"%@<br><a href=\"%@\">%@</a>", { content, escaped, escaped });
    }
}

foundation::PlistDate now()
{
    return foundation::NSDate::date().plistDate();
}

} // namespace

void writeNote(const ShareRequest& request)
{
    if (!request.text)
        return;
    if (request.text->length() == 0)
        return;

    NSString title;
    NSString content;
    buildTitleAndContent(*request.text, title, content);
    if (request.urls)
        appendLinks(content, *request.urls);
    if (request.imageUrls)
        appendLinks(content, *request.imageUrls);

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

    msgSend<bool(id)>(context, sel_registerName("saveOutsideApp:"), id());
}

} // namespace vellora::composer
