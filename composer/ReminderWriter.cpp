#include "composer/Branches.h"
#include "composer/SaveRetry.h"
#include "platform/eventkit/EKEventStore.h"

#include <string>

namespace vellora::composer {

using eventkit::EKEventStore;
using eventkit::EKReminder;

namespace {

// Saved on EventKit's worker, where waiting holds up nothing but the next reminder.
constexpr SaveRetry kReminderSaveRetry { 5, std::chrono::milliseconds(200) };

// One store for the process: its connection and tables are made once, and its access
// completions, the saves among them, run one after another on EventKit's worker thread.
const objc::Ref<EKEventStore>& remindersStore()
{
    static auto* store = new objc::Ref<EKEventStore>(EKEventStore::make());
    return *store;
}

// Saves one reminder titled `text` in the default list, trying again when the store
// refuses; a last failure is in springboard's log.
void saveReminder(const objc::Ref<EKEventStore>& store, const NSString& text)
{
    std::string what = "a reminder (" + std::to_string(text.length()) + " characters)";
    saveWithRetries(kReminderSaveRetry, what.c_str(), [&]() -> std::optional<std::string> {
        auto calendar = store->defaultCalendarForNewReminders();
        if (!calendar)
            return "the default reminders list cannot be read";
        auto reminder = EKReminder::reminderWithEventStore(store);
        reminder->setTitle(text);
        reminder->setCalendar(calendar);
        objc::Ref<foundation::NSError> error;
        if (store->saveReminder(reminder, true, &error))
            return std::nullopt;
        return error ? error->localizedDescription().UTF8String() : std::string("the store refused it");
    });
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
        [store, text = *request.text](bool granted, const objc::Ref<foundation::NSError>&) {
            if (granted)
                saveReminder(store, text);
        });
}

} // namespace vellora::composer
