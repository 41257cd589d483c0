#pragma once

// What became of each share request springboard was sent, kept in memory for the tools:
// `vellora share` asks for the outcome of the app it started, by that app's pid and start
// time (the sender the messaging center names), and is told its own share's outcome,
// whatever other shares run beside it.
//
//   outcome PID START   JSON {"known", "final", "arrived", "line", "composer", "textLength",
//                       "imagesLeftOut"}: the last request of that sender. Until its
//                       writer has answered, "final" is false; a composer that opened is
//                       described as the screen shows it; textLength is the request's
//                       text in UTF-16 units (a post sheet may have taken less), and
//                       imagesLeftOut the pictures a post sheet did not take: {"list":
//                       "images" or "webImages", "index" in that list, "why"}.
//
// An outcome is one of: "note written", "note not written: <why>", "reminder written",
// "reminder not written: <why>", a composer opened, "dropped: a composer is open", the
// device's refusal of mail or messages, or nothing at all. The table holds the most recent
// kMaxOutcomes requests; it also counts, for springboard's last words, what the writers
// did with every request since the start.
//
// Threads: requests are seen and handled on the main thread; reminder answers come from
// EventKit's worker. One lock guards the table.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"

#include <cstdint>
#include <string>

namespace springboard {

class ShareOutcomes {
public:
    static constexpr std::size_t kMaxOutcomes = 512;

    // Watches the writers (notes and reminders saves) and registers the outcome command.
    static void start();

    // For the delivery observer, just before the target handles a message: answers what
    // to run once it has (the outcome is read then).
    static appsupport::CPDistributedMessagingCenter::DeliveryDone beforeHandling(
        const foundation::NSString& center,
        const appsupport::CPDistributedMessagingCenter::MessageSender& sender,
        const foundation::NSString& name, const foundation::PlistValue& userInfo);

    struct Counts {
        std::uint64_t requests = 0;
        std::uint64_t notesWritten = 0, notesNotWritten = 0;
        std::uint64_t remindersWritten = 0, remindersNotWritten = 0, remindersWaiting = 0;
    };
    static Counts counts();
};

} // namespace springboard
