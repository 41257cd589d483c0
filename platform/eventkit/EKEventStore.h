#pragma once

// EventKit: the reminders store of the device, over a real SQLite database under the
// device root. Reminder lists are calendars; one of them is the default for new reminders.
//
// Threads: requestAccessToEntityType:completion: answers on EventKit's one worker thread:
// the completions of every store of the process run there one after another, in the
// order they were asked for. A process that cannot start that thread (out of threads or
// processes) says so on its standard error and answers on the asking thread instead,
// before the request returns: an answer is never held back for a worker that may never
// come. Each store opens its own connection (once,
// and again only when the database file is replaced), so a store may be used from the
// thread its completion runs on.

#include "platform/coredata/SQLiteDatabase.h"
#include "platform/foundation/NSObject.h"

#include <functional>
#include <optional>
#include <vector>

namespace eventkit {

using foundation::NSString;
using objc::Class;
using objc::Ref;

enum EKEntityType : std::int64_t { EKEntityTypeEvent = 0, EKEntityTypeReminder = 1 };

class EKCalendar : public foundation::NSObject {
public:
    static Class* staticClass();
    std::int64_t rowId = 0;
    NSString title;
};

class EKEventStore;

class EKReminder : public foundation::NSObject {
public:
    static Class* staticClass();
    // A new, unsaved reminder belonging to `store`.
    static Ref<EKReminder> reminderWithEventStore(const Ref<EKEventStore>& store);

    void setTitle(const NSString& title) { m_title = title; }
    const NSString& title() const { return m_title; }
    void setCalendar(const Ref<EKCalendar>& calendar) { m_calendar = calendar; }
    const Ref<EKCalendar>& calendar() const { return m_calendar; }

private:
    NSString m_title;
    Ref<EKCalendar> m_calendar;
};

class EKEventStore : public foundation::NSObject {
public:
    static Class* staticClass();
    // alloc + init: a store on the device's reminders database.
    static Ref<EKEventStore> make();

    using AccessCompletion = std::function<void(bool granted, const foundation::Error* error)>;
    // Answers from the device fact remindersAccess, on the worker thread.
    void requestAccessToEntityType(EKEntityType type, AccessCompletion completion);

    // The default list for new reminders (created on first use); null when the database
    // cannot be opened.
    Ref<EKCalendar> defaultCalendarForNewReminders();
    // Saves and, with commit, commits at once. `error` may be null.
    bool saveReminder(const Ref<EKReminder>& reminder, bool commit, foundation::Error* error);

    struct StoredReminder {
        NSString title;
        NSString list;
        double creationDate = 0; // seconds since 1970, on the device clock
    };
    // Every reminder of the device, oldest first (for `vellora reminders`), read on a
    // read-only connection of its own: the last committed save, never holding one up.
    static foundation::ErrorOr<std::vector<StoredReminder>> allReminders();
    // Blocks until every access completion started so far has run, or `seconds` passed.
    static bool waitForPendingCompletions(double seconds);

    // What watches the access requests of every store of the process, for the device's
    // own tools (what became of each share, and what was left at exit).
    struct CompletionReport {
        std::uint64_t tag = 0; // what accessRequested answered for this request
        bool granted = false;
        int saved = 0; // reminders the completion saved
        int failed = 0; // saves that failed
        std::optional<foundation::Error> lastFailure;
    };
    struct AccessObserver {
        // On the asking thread, as access is asked for: the tag the report will carry.
        std::function<std::uint64_t()> accessRequested;
        // On the thread the completion ran on, once it has run.
        std::function<void(const CompletionReport&)> completionFinished;
    };
    // Replaces the observer; set it before any access is asked for.
    static void setAccessObserver(AccessObserver observer);

private:
    foundation::ErrorOr<coredata::SQLiteDatabase*> database();
    foundation::ErrorOr<void> insertReminder(const Ref<EKReminder>& reminder);
    std::unique_ptr<coredata::SQLiteDatabase> m_database;
};

} // namespace eventkit
