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

#include "platform/foundation/NSError.h"
#include "platform/foundation/NSObject.h"

#include <cstdint>
#include <functional>
#include <memory>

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

    using AccessCompletion = std::function<void(bool granted, const Ref<foundation::NSError>& error)>;
    // Answers from the device fact remindersAccess, on the worker thread.
    void requestAccessToEntityType(EKEntityType type, AccessCompletion completion);

    // The default list for new reminders (created on first use); null when the database
    // cannot be opened.
    Ref<EKCalendar> defaultCalendarForNewReminders();
    // Saves and, with commit, commits at once. `error` may be null.
    bool saveReminder(const Ref<EKReminder>& reminder, bool commit, Ref<foundation::NSError>* error);

    EKEventStore();
    ~EKEventStore() override;

private:
    // The store's connection to the database, opened on first use.
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};

} // namespace eventkit
