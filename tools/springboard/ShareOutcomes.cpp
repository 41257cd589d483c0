/*
 * Follows each share request from its arrival to what became of it, and answers the outcome
 * command from that record. beforeHandling adds an Outcome and marks it as the one being handled;
 * the callable it returns runs afterHandling, which clears the mark and settles the result from
 * the notes saved or the composer on the screen. In between, the notes and reminder observers use
 * the mark to tell which request a save belongs to. A reminder can stay open until its report
 * brings back the request's serial as its tag.
 */
#include "tools/springboard/ShareOutcomes.h"

#include "platform/devicefacts/DeviceFacts.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/internal/UIImageLimits.h"
#include "shared/Names.h"
#include "tools/common/ControlChannel.h"
#include "tools/springboard/ScreenCommand.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace springboard {

namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::NSString;
using foundation::PlistValue;
using nlohmann::json;
using Sender = CPDistributedMessagingCenter::MessageSender;

struct Outcome {
    std::uint64_t serial = 0;
    Sender sender;
    bool final = false;
    bool arrived = false;
    std::string line = "delivered";
    json composer; // null unless a composer opened
    // Of the request: its text's length, and what a post sheet left out of its pictures.
    std::size_t textLength = 0;
    json leftOut = json::array();
    // While the request is handled: the notes saves it made.
    int notesSaved = 0;
    std::optional<std::string> lastNoteFailure;
};

struct Table {
    // Guards every other field. find and lastOf do not take it, so the caller holds it for as long
    // as it uses the pointer they return: pop_front may destroy that entry.
    std::mutex lock;
    std::deque<Outcome> outcomes; // oldest first
    // Starts at 1 so that 0 is free to mean no request, in handling and in a report's tag.
    std::uint64_t nextSerial = 1;
    std::uint64_t handling = 0; // the request the main thread handles now, or 0
    ShareOutcomes::Counts counts;

    Outcome* find(std::uint64_t serial)
    {
        for (auto& outcome : outcomes)
            if (outcome.serial == serial)
                return &outcome;
        return nullptr;
    }

    // The last request of `sender`; a start time of 0 (unreadable) matches any.
    const Outcome* lastOf(const Sender& sender) const
    {
        // Searches newest first; the start time tells apart two processes that had the same pid in
        // turn. Asked for pid 40 started at 900, it passes over an entry of pid 40 started at 700,
        // but takes one whose start is 0.
        for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it)
            if (it->sender.pid == sender.pid
                && (sender.startTime == 0 || it->sender.startTime == 0
                    || it->sender.startTime == sender.startTime))
                return &*it;
        return nullptr;
    }
};

Table& table()
{
    static auto* s_table = new Table; // outlives the worker's last report at exit
    return *s_table;
}

void settle(Outcome& outcome, bool arrived, std::string line)
{
    outcome.final = true;
    outcome.arrived = arrived;
    outcome.line = std::move(line);
}

bool hasText(const PlistValue& userInfo)
{
    const NSString* text = userInfo.stringForKey(vellora::key::text);
    return text && text->length() > 0;
}

// --- The writers' answers -------------------------------------------------------------

void noteSaved(const device::ErrorOr<void>& result)
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    // A save made outside a request finds handling at 0, which no outcome in the table carries,
    // and is ignored.
    Outcome* outcome = t.find(t.handling);
    if (!outcome)
        return;
    if (result)
        ++outcome->notesSaved;
    else
        outcome->lastNoteFailure = result.error().message;
}

// Gives the new reminder its request's serial as tag. The waiting count rises only for a nonzero
// tag, to match reminderAnswered, which ignores tag 0.
std::uint64_t reminderAsked()
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    if (t.handling != 0)
        ++t.counts.remindersWaiting;
    return t.handling;
}

void reminderAnswered(const eventkit::ReminderRecords::CompletionReport& report)
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    if (report.tag == 0)
        return;
    if (t.counts.remindersWaiting > 0)
        --t.counts.remindersWaiting;
    // Access alone is not enough: a report with access granted and saved at 0 counts as not
    // written.
    bool written = report.granted && report.saved > 0;
    ++(written ? t.counts.remindersWritten : t.counts.remindersNotWritten);
    // The counts are updated before this lookup because the outcome may have been dropped from the
    // table while the store worked; the totals still include it.
    Outcome* outcome = t.find(report.tag);
    if (!outcome)
        return;
    if (written)
        settle(*outcome, true, "reminder written");
    else if (!report.granted)
        settle(*outcome, false, "reminder not written: access denied");
    else
        settle(*outcome, false,
            "reminder not written: "
                + (report.lastFailure ? report.lastFailure->message
                                      : std::string("the store was not asked")));
}

// --- Reading what the handler did ------------------------------------------------------

void settleNote(Table& t, Outcome& outcome, const PlistValue& userInfo)
{
    // A share without text is settled before the counters, so it adds to neither notes total.
    if (!hasText(userInfo))
        return settle(outcome, false, "note not written: the share holds no text");
    if (outcome.notesSaved > 0) {
        ++t.counts.notesWritten;
        return settle(outcome, true, "note written");
    }
    ++t.counts.notesNotWritten;
    settle(outcome, false,
        "note not written: " + outcome.lastNoteFailure.value_or("the notes framework did not save it"));
}

void settleReminder(Outcome& outcome, const PlistValue& userInfo)
{
    if (outcome.final)
        return; // answered already, on this thread
    if (!hasText(userInfo))
        settle(outcome, false, "reminder not written: the share holds no text");
    // Otherwise EventKit's answer settles it.
}

// The pictures of the request a post sheet did not take, and why, replayed as the sheet
// takes them: in order (the pasteboard's, then the fetched ones), each within the pixels
// it has left, each whose data decodes. Told from the pictures' headers and the sizes of
// those the sheet holds: no picture is decoded again.
json imagesLeftOut(const PlistValue& userInfo, const std::vector<uikit::UIImage::Size>& taken)
{
    json leftOut = json::array();
    std::uint64_t pixelsLeft = uikit::kMaxImagePixels;
    // Index of the next size in taken still to be matched. With taken at 100x80, 50x50 and
    // pictures of 100x80, 60x60, 50x50, the first matches, the second differs from 50x50 and is
    // reported, and the third matches.
    std::size_t next = 0;
    for (const NSString* key : { &vellora::key::images, &vellora::key::webImages }) {
        const PlistValue::Array* list = userInfo.arrayForKey(*key);
        for (std::size_t i = 0; list && i < list->size(); ++i) {
            const foundation::SharedBytes* data = (*list)[i].data();
            // An entry that holds no data is passed over without a report, but i still counts it,
            // so index is the place in the request's own list.
            if (!data)
                continue;
            auto image = uikit::UIImage::imageWithData(*data);
            std::string why;
            if (!image) {
                why = "it is no PNG, JPEG or GIF picture the device reads, or larger than "
                    + std::to_string(uikit::kMaxImageSide) + " pixels a side";
            } else if (std::uint64_t stated = std::uint64_t(image->size().width) * image->size().height;
                       stated > pixelsLeft) {
                why = "the post sheet holds at most " + std::to_string(uikit::kMaxImagePixels)
                    + " pixels of pictures";
            } else {
                // Charged before the sizes are compared, so a picture reported as undecodable
                // still uses up pixels. With 1000 left, one of 30x20 leaves 400, and a following
                // 25x20, at 500, is refused.
                pixelsLeft -= stated;
                if (next < taken.size() && taken[next] == image->size()) {
                    ++next;
                    continue;
                }
                why = "its picture data does not decode";
            }
            leftOut.push_back({ { "list", key->UTF8String() }, { "index", i }, { "why", why } });
        }
    }
    return leftOut;
}

void settleComposer(Outcome& outcome, const NSString& service, const PlistValue& userInfo)
{
    json composer = presentedComposer();
    if (!composer.is_null()) {
        outcome.composer = composer;
        if (composer.value("kind", "") == "social")
            outcome.leftOut = imagesLeftOut(userInfo, presentedSheetImageSizes());
        return settle(outcome, true, "composer open");
    }
    device::DeviceFacts::reload();
    if (service == vellora::service::mail && !device::DeviceFacts::canSendMail())
        return settle(outcome, false, "no mail composer: the device cannot send mail");
    // Either ability is enough for a message composer, so both must be missing before this reason
    // is given.
    if (service == vellora::service::message && !device::DeviceFacts::canSendText()
        && !device::DeviceFacts::canSendAttachments())
        return settle(outcome, false, "no message composer: the device sends neither text nor attachments");
    settle(
        outcome, false, "nothing came of it: springboard received the request and showed or wrote nothing");
}

void afterHandling(std::uint64_t serial, bool composerWasOpen, const PlistValue& userInfo)
{
    NSString service;
    if (const NSString* named = userInfo.stringForKey(vellora::key::service))
        service = *named;
    // The screen is read outside the lock: the worker's answers need not wait for it.
    bool composerKind
        = !composerWasOpen && service != vellora::service::notes && service != vellora::service::reminders;
    std::optional<Outcome> composerOutcome;
    if (composerKind) {
        composerOutcome.emplace();
        settleComposer(*composerOutcome, service, userInfo);
    }

    Table& t = table();
    std::lock_guard guard(t.lock);
    // Cleared before the lookup, so it is reset even when the outcome has left the table;
    // otherwise later saves would be booked under this request.
    t.handling = 0;
    Outcome* outcome = t.find(serial);
    if (!outcome)
        return;
    if (const NSString* text = userInfo.stringForKey(vellora::key::text))
        outcome->textLength = text->length();
    if (composerWasOpen)
        settle(*outcome, false, "dropped: a composer is open");
    else if (service == vellora::service::notes)
        settleNote(t, *outcome, userInfo);
    else if (service == vellora::service::reminders)
        settleReminder(*outcome, userInfo);
    else if (composerOutcome) {
        // Only the results are copied: the table's entry keeps its serial and sender, which the
        // local one was not given.
        outcome->composer = composerOutcome->composer;
        outcome->leftOut = composerOutcome->leftOut;
        settle(*outcome, composerOutcome->arrived, composerOutcome->line);
    }
}

// --- The command -----------------------------------------------------------------------

device::ControlReply outcomeCommand(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return { false, {}, "outcome takes the sender's pid and start time" };
    // Text that is no number parses as 0, and a start time of 0 matches any process with that pid.
    Sender sender { pid_t(std::atol(args[0].c_str())), std::strtoull(args[1].c_str(), nullptr, 10) };
    Table& t = table();
    std::lock_guard guard(t.lock);
    const Outcome* outcome = t.lastOf(sender);
    json reply = { { "known", outcome != nullptr } };
    if (outcome) {
        reply["final"] = outcome->final;
        reply["arrived"] = outcome->arrived;
        reply["line"] = outcome->line;
        reply["composer"] = outcome->composer;
        reply["textLength"] = outcome->textLength;
        reply["imagesLeftOut"] = outcome->leftOut;
    }
    // Bytes that are not valid UTF-8 are replaced; with its default handler dump would throw on
    // them.
    return { true, reply.dump(-1, ' ', false, json::error_handler_t::replace), {} };
}

} // namespace

void ShareOutcomes::start()
{
    notes::NoteRecords::setSaveObserver(&noteSaved);
    eventkit::ReminderRecords::setAccessObserver({ &reminderAsked, &reminderAnswered });
    device::ControlServer::registerCommand("outcome", &outcomeCommand);
}

// Must run before the handler does: the composer check has to see the screen as the handler will
// meet it, and handling has to be set before the first save.
CPDistributedMessagingCenter::DeliveryDone ShareOutcomes::beforeHandling(
    const NSString& center, const Sender& sender, const NSString& name, const PlistValue&)
{
    if (center != vellora::kCenterName || name != vellora::kPostMessageName)
        return {};
    // A request while a composer is open is dropped by the handler, unread.
    bool composerWasOpen = !presentedComposer().is_null();
    Table& t = table();
    std::lock_guard guard(t.lock);
    Outcome outcome;
    outcome.serial = t.nextSerial++;
    outcome.sender = sender;
    t.outcomes.push_back(std::move(outcome));
    if (t.outcomes.size() > kMaxOutcomes)
        t.outcomes.pop_front();
    t.handling = t.outcomes.back().serial;
    ++t.counts.requests;
    std::uint64_t serial = t.handling;
    // Captures the serial and not a pointer, because the entry may be dropped before this runs;
    // afterHandling then finds none and only clears the mark.
    return [serial, composerWasOpen](
               const PlistValue& userInfo) { afterHandling(serial, composerWasOpen, userInfo); };
}

ShareOutcomes::Counts ShareOutcomes::counts()
{
    Table& t = table();
    std::lock_guard guard(t.lock);
    return t.counts;
}

} // namespace springboard
