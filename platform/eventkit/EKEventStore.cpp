#include "platform/eventkit/EKEventStore.h"

#include "platform/coredata/internal/SQLiteDatabase.h"
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/foundation/NSDate.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace eventkit {

using device::Error;
using device::ErrorOr;

namespace {

// One transaction: a process killed while making the tables leaves all of them or none.
constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS Calendar (
    ROWID INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    is_default_for_reminders INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS Reminder (
    ROWID INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    calendar_id INTEGER REFERENCES Calendar(ROWID),
    creation_date REAL NOT NULL);
COMMIT;
)sql";

const NSString kDefaultListTitle = u"Reminders";

// EventKit's worker: one thread for the process, started on first use, running the access
// completions in order. It is never destroyed (the thread may still wait at exit), and a
// forked child, which has no copy of the thread, starts its own.
class Worker {
public:
    static Worker& shared()
    {
        static std::mutex lock;
        static Worker* worker = nullptr;
        std::lock_guard guard(lock);
        if (!worker || worker->m_process != ::getpid())
            worker = new Worker;
        return *worker;
    }

    // Queues `job` for the worker. When the worker cannot be started, `job` runs here and
    // now instead, on the caller's thread: nothing waits for a thread that never comes.
    void enqueue(std::function<void()> job)
    {
        {
            std::lock_guard guard(m_lock);
            if (!m_started)
                start();
            if (m_started) {
                m_jobs.push_back(std::move(job));
                ++m_pending;
                m_changed.notify_all();
                return;
            }
        }
        job();
    }

    bool waitUntilIdle(double seconds)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return m_pending == 0; });
    }

private:
    Worker()
        : m_process(::getpid())
    {
    }

    // A process out of threads says so once, and tries again with the next job.
    void start()
    {
        try {
            std::thread([this] { run(); }).detach();
            m_started = true;
            if (m_startFailed)
                std::fprintf(stderr, "EventKit: the worker thread started at last\n");
        } catch (const std::system_error& error) {
            if (!m_startFailed)
                std::fprintf(stderr,
                    "EventKit: cannot start the worker thread (%s): access requests are answered on the "
                    "asking thread\n",
                    error.what());
            m_startFailed = true;
        }
    }

    void run()
    {
        std::unique_lock guard(m_lock);
        for (;;) {
            m_changed.wait(guard, [&] { return !m_jobs.empty(); });
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            guard.unlock();
            job();
            job = nullptr; // what the job holds goes before it counts as done
            guard.lock();
            --m_pending;
            m_changed.notify_all();
        }
    }

    int m_process;
    bool m_started = false;
    bool m_startFailed = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_pending = 0;
};

ReminderRecords::AccessObserver& accessObserver()
{
    static ReminderRecords::AccessObserver s_observer;
    return s_observer;
}

// The report of the completion running on this thread, while one runs.
thread_local ReminderRecords::CompletionReport* s_runningReport = nullptr;

Ref<foundation::NSError> errorOf(const Error& error)
{
    return foundation::NSError::errorWithDescription(NSString::fromUTF8(error.message));
}

} // namespace

Class* EKCalendar::staticClass()
{
    static Class* cls = foundation::defineClass("EKCalendar", NSObject::staticClass());
    return cls;
}

Class* EKReminder::staticClass()
{
    static Class* cls = foundation::defineClass("EKReminder", NSObject::staticClass());
    return cls;
}

Ref<EKReminder> EKReminder::reminderWithEventStore(const Ref<EKEventStore>& store)
{
    if (!store)
        return nullptr;
    return objc::alloc<EKReminder>(staticClass());
}

Class* EKEventStore::staticClass()
{
    static Class* cls = foundation::defineClass("EKEventStore", NSObject::staticClass());
    return cls;
}

struct EKEventStore::Connection {
    std::unique_ptr<coredata::SQLiteDatabase> database;

    ErrorOr<coredata::SQLiteDatabase*> open();
    ErrorOr<void> insertReminder(const Ref<EKReminder>& reminder);
};

EKEventStore::EKEventStore()
    : m_connection(std::make_unique<Connection>())
{
}

EKEventStore::~EKEventStore() = default;

Ref<EKEventStore> EKEventStore::make()
{
    return objc::alloc<EKEventStore>(staticClass());
}

void EKEventStore::requestAccessToEntityType(EKEntityType type, AccessCompletion completion)
{
    bool granted = type == EKEntityTypeReminder && device::DeviceFacts::remindersAccessGranted();
    std::uint64_t tag = accessObserver().accessRequested ? accessObserver().accessRequested() : 0;
    Worker::shared().enqueue([granted, tag, completion = std::move(completion)]() mutable {
        ReminderRecords::CompletionReport report;
        report.tag = tag;
        report.granted = granted;
        s_runningReport = &report;
        if (granted) {
            completion(true, nullptr);
        } else {
            completion(false, errorOf(Error { "access to reminders was denied" }));
        }
        s_runningReport = nullptr;
        completion = nullptr; // what the completion holds goes before it counts as done
        if (accessObserver().completionFinished)
            accessObserver().completionFinished(report);
    });
}

void ReminderRecords::setAccessObserver(AccessObserver observer)
{
    accessObserver() = std::move(observer);
}

bool ReminderRecords::waitForPendingCompletions(double seconds)
{
    return Worker::shared().waitUntilIdle(seconds);
}

ErrorOr<coredata::SQLiteDatabase*> EKEventStore::Connection::open()
{
    // One seeding statement, so two stores opening a new database at once still make one list.
    return coredata::SQLiteDatabase::keepOpen(database,
        device::DeviceRoot::resolve(device::paths::remindersDatabase), kSchema,
        "INSERT INTO Calendar (title, is_default_for_reminders) SELECT ?, 1 "
        "WHERE NOT EXISTS (SELECT 1 FROM Calendar WHERE is_default_for_reminders = 1)",
        kDefaultListTitle);
}

Ref<EKCalendar> EKEventStore::defaultCalendarForNewReminders()
{
    auto unreadable = [](const Error& why) -> Ref<EKCalendar> {
        if (s_runningReport)
            s_runningReport->lastFailure
                = Error { "the default reminders list cannot be read: " + why.message };
        return nullptr;
    };
    auto db = m_connection->open();
    if (!db)
        return unreadable(db.error());
    auto rows = (*db)->query(
        "SELECT ROWID, title FROM Calendar WHERE is_default_for_reminders = 1 ORDER BY ROWID LIMIT 1");
    if (!rows)
        return unreadable(rows.error());
    if (rows->empty())
        return unreadable(Error { "there is none" });
    auto calendar = objc::alloc<EKCalendar>(EKCalendar::staticClass());
    calendar->rowId = coredata::integerAt(rows->front(), 0).value_or(0);
    calendar->title = coredata::textAt(rows->front(), 1).value_or(NSString());
    return calendar;
}

bool EKEventStore::saveReminder(const Ref<EKReminder>& reminder, bool commit, Ref<foundation::NSError>* error)
{
    auto saved = m_connection->insertReminder(reminder);
    (void)commit; // every save is durable at once (see insertReminder)
    if (s_runningReport) {
        if (saved) {
            ++s_runningReport->saved;
        } else {
            ++s_runningReport->failed;
            s_runningReport->lastFailure = saved.error();
        }
    }
    if (!saved && error)
        *error = errorOf(saved.error());
    return saved.ok();
}

ErrorOr<void> EKEventStore::Connection::insertReminder(const Ref<EKReminder>& reminder)
{
    if (!reminder)
        return Error { "no reminder" };
    auto db = open();
    if (!db)
        return db.error();
    coredata::SQLValue calendar = std::monostate {};
    if (reminder->calendar())
        calendar = reminder->calendar()->rowId;
    // Every save is its own transaction, durable when this returns; the store keeps no
    // batch of uncommitted saves, so commit NO saves at once as well.
    double created = foundation::NSDate::date().timeIntervalSince1970();
    auto saved = (*db)->execute("INSERT INTO Reminder (title, calendar_id, creation_date) VALUES (?, ?, ?)",
        { reminder->title(), calendar, created });
    if (saved)
        return saved;
    // A connection that failed a write may stay failed: the next save opens one anew. A
    // commit whose sync failed may still have reached the file whole: then it is saved,
    // and saving it again would write the reminder twice.
    database.reset();
    auto reopened = open();
    if (reopened) {
        auto rows = (*reopened)->query("SELECT 1 FROM Reminder WHERE title = ? AND creation_date = ? LIMIT 1",
            { reminder->title(), created });
        if (rows && !rows->empty())
            return {};
    }
    return saved;
}

ErrorOr<std::vector<ReminderRecords::StoredReminder>> ReminderRecords::allReminders()
{
    // A connection of its own, read-only: a reader never holds up a save.
    auto db = coredata::SQLiteDatabase::openForReading(
        device::DeviceRoot::resolve(device::paths::remindersDatabase), "Reminder");
    if (!db)
        return db.error();
    std::vector<StoredReminder> reminders;
    if (!*db)
        return reminders;
    auto rows = (*db)->query("SELECT r.title, COALESCE(c.title, ''), r.creation_date FROM Reminder r "
                             "LEFT JOIN Calendar c ON c.ROWID = r.calendar_id ORDER BY r.ROWID");
    if (!rows)
        return rows.error();
    for (const auto& row : *rows)
        reminders.push_back({ coredata::textAt(row, 0).value_or(NSString()),
            coredata::textAt(row, 1).value_or(NSString()), coredata::realAt(row, 2).value_or(0) });
    return reminders;
}

} // namespace eventkit
