#pragma once

// The private notes framework: a note context over the device's notes database (real
// SQLite under the device root). Apps find the class by name ("NoteContext") and talk to
// it by message send:
//   +alloc id(), -init id()
//   -enableChangeLogging: void(bool)          every saved change is also recorded in the change log
//   -managedObjectContext id()                objects inserted there are written by the next save
//   -defaultStoreForNewNote id()              the store new notes go to (made on first use)
//   -nextIndex std::int64_t()                 a fresh integer id for a new note
//   -saveOutsideApp: bool(id*)                writes every inserted object in one transaction;
//                                             on failure puts an NSError in the place given (if any)
// The model's entities are "Note" (setStore:, setIntegerId:, setTitle:, setSummary:,
// setBody:, setCreationDate:, setModificationDate:) and "NoteBody" (setContent:, setOwner:).
//
// Every note context of a process shares one connection to the notes database, opened and
// set up once and kept for the life of the process (a new one only when the file is
// replaced): a save is one durable commit. Like the framework, it is used on one thread.

#include "platform/coredata/NSManagedObject.h"
#include "platform/foundation/NSError.h"

#include <optional>
#include <string>

namespace notes {

using foundation::NSString;
using objc::Class;
using objc::Ref;

class NoteContext : public foundation::NSObject {
public:
    static Class* staticClass();

    void enableChangeLogging(bool enabled) { m_changeLogging = enabled; }
    Ref<coredata::NSManagedObjectContext> managedObjectContext();
    Ref<coredata::NSManagedObject> defaultStoreForNewNote();
    std::int64_t nextIndex();
    // saveOutsideApp: whether every inserted object was written; `error`, when given,
    // then tells why not.
    bool saveOutsideApp(Ref<foundation::NSError>* error = nullptr);

private:
    // Nothing when saved, else why not.
    std::optional<std::string> saveInsertedObjects();
    // Whether the inserted notes are in the store after all.
    bool landedAnyway();

    Ref<coredata::NSManagedObjectContext> m_objects;
    Ref<coredata::NSManagedObject> m_defaultStore;
    bool m_changeLogging = false;
};

} // namespace notes
