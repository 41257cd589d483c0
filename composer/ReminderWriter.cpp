#include "composer/Branches.h"
#include "platform/eventkit/EKEventStore.h"

namespace vellora::composer {

using eventkit::EKEventStore;
using eventkit::EKReminder;

void writeReminder(const ShareRequest& request)
{
    if (!request.text)
        return;
    if (request.text->length() == 0)
        return;

    auto store = EKEventStore::make();
    // The completion holds the store and the text until it has run, possibly long after
    // this request has been handled; it touches nothing else.
    store->requestAccessToEntityType(eventkit::EKEntityTypeReminder,
        [store, text = *request.text](bool granted, const foundation::Error*) {
            if (granted) {
                auto reminder = EKReminder::reminderWithEventStore(store);
                reminder->setTitle(text);
                reminder->setCalendar(store->defaultCalendarForNewReminders());
                store->saveReminder(reminder, true, nullptr);
            }
        });
}

} // namespace vellora::composer
