#include "composer/Branches.h"
#include "platform/eventkit/EKEventStore.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace vellora::composer {

using eventkit::EKEventStore;
using eventkit::EKReminder;

namespace {

constexpr int kSaveAttempts = 5;

// One store for the process: its connection and tables are made once, and its access
// completions, the saves among them, run one after another on EventKit's worker thread.
const objc::Ref<EKEventStore>& remindersStore()
{
    static auto* store = new objc::Ref<EKEventStore>(EKEventStore::make());
    return *store;
}

// Saves one reminder titled `text` in the default list. A save that fails (the database
// held by another process past its busy wait) is tried again after a pause, and one that
// still fails is reported in springboard's log: no reminder is lost unseen.
void saveReminder(const objc::Ref<EKEventStore>& store, const NSString& text)
{
    foundation::Error error;
    for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
        if (attempt > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
        auto calendar = store->defaultCalendarForNewReminders();
        if (!calendar) {
            error = { "the default reminders list cannot be read" };
            continue;
        }
        auto reminder = EKReminder::reminderWithEventStore(store);
        reminder->setTitle(text);
        reminder->setCalendar(calendar);
        if (store->saveReminder(reminder, true, &error))
            return;
    }
    std::fprintf(stderr, "VelloraComposer: a reminder (%zu characters) was not saved in %d tries: %s\n",
        text.length(), kSaveAttempts, error.message.c_str());
}

} // namespace

void writeReminder(const ShareRequest& request)
{
    if (!request.text)
        return;
    if (request.text->length() == 0)
        return;

    const auto& store = remindersStore();
    // The completion holds the text until the reminder is written, possibly long after
    // this request has been handled; it touches nothing but the store.
    store->requestAccessToEntityType(eventkit::EKEntityTypeReminder,
        [store, text = *request.text](bool granted, const foundation::Error*) {
            if (granted)
                saveReminder(store, text);
        });
}

} // namespace vellora::composer
