/*
 * Keeps notes in an SQLite database and exposes the store to message sends as the runtime class
 * NoteContext. Callers insert Note and NoteBody objects into a context's managedObjectContext, and
 * saveOutsideApp turns them into rows inside one transaction, reports the result to the
 * process-wide observer and empties the list on success. Writers share one connection, which is
 * dropped after a failed save and opened again by the next call to database(). NoteRecords reads
 * the same file back through separate read-only connections. The entity model must be registered
 * before objects are made from it, which the load-time constructor ensures by way of
 * staticClass().
 */
#include "platform/notes/NoteContext.h"

#include "platform/coredata/internal/SQLiteDatabase.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NSError.h"
#include "platform/notes/internal/NoteRecords.h"

#include <map>

namespace notes {

using coredata::EntityAttribute;
using coredata::NSManagedObject;
using device::Error;
using device::ErrorOr;
using objc::id;
using objc::SEL;

namespace {

// One transaction: a process killed while making the tables leaves all of them or none.
constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS ZSTORE (
    Z_PK INTEGER PRIMARY KEY,
    ZNAME TEXT NOT NULL,
    ZISDEFAULT INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ZNOTE (
    Z_PK INTEGER PRIMARY KEY,
    ZSTORE INTEGER REFERENCES ZSTORE(Z_PK),
    ZINTEGERID INTEGER,
    ZTITLE TEXT,
    ZSUMMARY TEXT,
    ZCREATIONDATE REAL,
    ZMODIFICATIONDATE REAL,
    ZBODY INTEGER);
-- The next note's number is the largest so far plus one: found in the index, not by
-- reading every note.
CREATE INDEX IF NOT EXISTS ZNOTE_ZINTEGERID ON ZNOTE (ZINTEGERID);
CREATE TABLE IF NOT EXISTS ZNOTEBODY (
    Z_PK INTEGER PRIMARY KEY,
    ZCONTENT TEXT,
    ZOWNER INTEGER REFERENCES ZNOTE(Z_PK));
CREATE TABLE IF NOT EXISTS ZCHANGELOG (
    Z_PK INTEGER PRIMARY KEY,
    ZKIND TEXT NOT NULL,
    ZENTITY TEXT NOT NULL,
    ZOBJECT INTEGER NOT NULL);
COMMIT;
)sql";

const NSString kDefaultStoreName = u"On My iPhone";

// Pairs each setter selector with the attribute name and kind it stores. The save looks values up
// by these attribute names, so a name changed here must change in saveInsertedObjects() and
// landedAnyway() too. The static initialiser makes the registration run once per process, however
// often this is called.
void registerModel()
{
    static bool registered = [] {
        coredata::registerEntity("NoteStore", {});
        coredata::registerEntity("Note",
            { { "setStore:", "store", EntityAttribute::Object },
                { "setIntegerId:", "integerId", EntityAttribute::Integer },
                { "setTitle:", "title", EntityAttribute::Text },
                { "setSummary:", "summary", EntityAttribute::Text },
                { "setBody:", "body", EntityAttribute::Object },
                { "setCreationDate:", "creationDate", EntityAttribute::Date },
                { "setModificationDate:", "modificationDate", EntityAttribute::Date } });
        coredata::registerEntity("NoteBody",
            { { "setContent:", "content", EntityAttribute::Text },
                { "setOwner:", "owner", EntityAttribute::Object } });
        return true;
    }();
    (void)registered;
}

// Yields the empty SQL value when the attribute is unset or holds another type, so a note without
// a title is still written, just with no title. integerOf() and dateOf() follow the same rule, and
// none of the three converts between types.
coredata::SQLValue textOf(const NSManagedObject& object, const char* attribute)
{
    if (auto* value = object.value(attribute))
        if (auto* text = std::get_if<NSString>(value))
            return *text;
    return std::monostate {};
}

coredata::SQLValue integerOf(const NSManagedObject& object, const char* attribute)
{
    if (auto* value = object.value(attribute))
        if (auto* integer = std::get_if<std::int64_t>(value))
            return *integer;
    return std::monostate {};
}

// Dates are stored as seconds since the reference date, the same unit StoredNote hands back, so no
// conversion is needed on reading.
coredata::SQLValue dateOf(const NSManagedObject& object, const char* attribute)
{
    if (auto* value = object.value(attribute))
        if (auto* date = std::get_if<foundation::NSDate>(value))
            return date->timeIntervalSinceReferenceDate();
    return std::monostate {};
}

// Message-send entry points.
id allocIMP(const id&, SEL)
{
    return objc::alloc<NoteContext>(NoteContext::staticClass());
}
id initIMP(const id& self, SEL)
{
    return self;
}
void enableChangeLoggingIMP(const id& self, SEL, bool enabled)
{
    static_cast<NoteContext&>(*self).enableChangeLogging(enabled);
}
id managedObjectContextIMP(const id& self, SEL)
{
    return static_cast<NoteContext&>(*self).managedObjectContext();
}
id defaultStoreIMP(const id& self, SEL)
{
    return static_cast<NoteContext&>(*self).defaultStoreForNewNote();
}
std::int64_t nextIndexIMP(const id& self, SEL)
{
    return static_cast<NoteContext&>(*self).nextIndex();
}
// The C++ method fills a Ref<NSError> while the sender passes a pointer to an id, a different
// shared_ptr type, so the error goes through a local and is converted on assignment. The sender's
// variable is left untouched when the save succeeds.
bool saveOutsideAppIMP(const id& self, SEL, id* error)
{
    Ref<foundation::NSError> failure;
    bool saved = static_cast<NoteContext&>(*self).saveOutsideApp(&failure);
    if (!saved && error)
        *error = failure;
    return saved;
}

// A function-local static is built on first use, so an observer can be set from another load-time
// initialiser whatever the order. An empty function means nobody is watching.
NoteRecords::SaveObserver& saveObserver()
{
    static NoteRecords::SaveObserver s_observer;
    return s_observer;
}

} // namespace

Class* NoteContext::staticClass()
{
    static Class* cls = [] {
        registerModel();
        coredata::NSEntityDescription::staticClass();
        Class* c = foundation::defineClass("NoteContext", NSObject::staticClass());
        auto sel = objc::sel_registerName;
        // Class methods are looked up on the metaclass, so alloc goes there and the others on the
        // class itself. The template arguments here are the signature a sender must state exactly:
        // saveOutsideApp: has to be sent as bool(id*), or the send aborts.
        objc::class_addMethod<id>(c->metaClass(), sel("alloc"), &allocIMP, "@@:");
        objc::class_addMethod<id>(c, sel("init"), &initIMP, "@@:");
        objc::class_addMethod<void, bool>(c, sel("enableChangeLogging:"), &enableChangeLoggingIMP, "v@:c");
        objc::class_addMethod<id>(c, sel("managedObjectContext"), &managedObjectContextIMP, "@@:");
        objc::class_addMethod<id>(c, sel("defaultStoreForNewNote"), &defaultStoreIMP, "@@:");
        objc::class_addMethod<std::int64_t>(c, sel("nextIndex"), &nextIndexIMP, "q@:");
        objc::class_addMethod<bool, id*>(c, sel("saveOutsideApp:"), &saveOutsideAppIMP, "c@:^@");
        return c;
    }();
    return cls;
}

// The class is there as soon as the framework is loaded, as on the phone.
[[gnu::constructor]] static void defineNoteContextClass()
{
    NoteContext::staticClass();
}

// The connection every note context of the process shares.
static std::unique_ptr<coredata::SQLiteDatabase>& sharedConnection()
{
    static auto* shared = new std::unique_ptr<coredata::SQLiteDatabase>;
    return *shared;
}

// The schema uses IF NOT EXISTS and the INSERT adds a store only when none is marked default, so
// both can run against a file that is already set up without duplicating anything. The store name
// is bound to the question mark.
static ErrorOr<coredata::SQLiteDatabase*> database()
{
    return coredata::SQLiteDatabase::keepOpen(sharedConnection(),
        device::DeviceRoot::resolve(device::paths::notesDatabase), kSchema,
        "INSERT INTO ZSTORE (ZNAME, ZISDEFAULT) SELECT ?, 1 "
        "WHERE NOT EXISTS (SELECT 1 FROM ZSTORE WHERE ZISDEFAULT = 1)",
        kDefaultStoreName);
}

// Made on first request and then kept, so the objects an app inserts are the ones this context's
// next save finds.
Ref<coredata::NSManagedObjectContext> NoteContext::managedObjectContext()
{
    if (!m_objects)
        m_objects
            = objc::alloc<coredata::NSManagedObjectContext>(coredata::NSManagedObjectContext::staticClass());
    return m_objects;
}

// Only a store that was found is cached; after a failure the next call tries the database again.
// The primaryKey value set here is what the save later writes into ZNOTE.ZSTORE for notes pointing
// at this store.
Ref<NSManagedObject> NoteContext::defaultStoreForNewNote()
{
    if (m_defaultStore)
        return m_defaultStore;
    auto db = database();
    if (!db)
        return nullptr;
    auto rows = (*db)->query("SELECT Z_PK, ZNAME FROM ZSTORE WHERE ZISDEFAULT = 1 ORDER BY Z_PK LIMIT 1");
    if (!rows || rows->empty())
        return nullptr;
    m_defaultStore = objc::alloc<NSManagedObject>(objc::objc_getClass("NoteStore"), "NoteStore");
    m_defaultStore->setValue("primaryKey", coredata::integerAt(rows->front(), 0).value_or(0));
    m_defaultStore->setValue("name", coredata::textAt(rows->front(), 1).value_or(NSString()));
    return m_defaultStore;
}

// MAX over an empty table is NULL, which COALESCE turns into 0, so the first number is 1; with 1,
// 2 and 5 stored the answer is 6. Only saved rows count and nothing is reserved: two calls with no
// save between them give the same number. It also answers 1 when the database cannot be opened or
// read.
std::int64_t NoteContext::nextIndex()
{
    auto db = database();
    if (!db)
        return 1;
    auto rows = (*db)->query("SELECT COALESCE(MAX(ZINTEGERID), 0) + 1 FROM ZNOTE");
    return rows && !rows->empty() ? coredata::integerAt(rows->front(), 0).value_or(1) : 1;
}

void NoteRecords::setSaveObserver(SaveObserver observer)
{
    saveObserver() = std::move(observer);
}

bool NoteContext::saveOutsideApp(Ref<foundation::NSError>* error)
{
    std::optional<std::string> failure = saveInsertedObjects();
    // The observer hears of failures as well as successes, and runs before the caller's error is
    // filled in. It is called synchronously, so a slow observer delays the return of the save.
    if (saveObserver())
        saveObserver()(failure ? ErrorOr<void>(Error { *failure }) : ErrorOr<void>());
    if (failure && error)
        *error = foundation::NSError::errorWithDescription(NSString::fromUTF8(*failure));
    return !failure;
}

// Writes notes, then bodies, then links each note to its body. In an empty database with logging
// on, one note and its body become ZNOTE row 1 and ZNOTEBODY row 1, the log gains "insert Note 1"
// and "insert NoteBody 1", and ZNOTE row 1 gets ZBODY = 1. On failure the objects stay in the
// context, so a later save tries them again.
std::optional<std::string> NoteContext::saveInsertedObjects()
{
    auto db = database();
    if (!db)
        return db.error().message;
    auto& objects = managedObjectContext()->insertedObjects();
    auto result = (*db)->inTransaction([&]() -> ErrorOr<void> {
        // Maps each note written in this save to its row key, by object address, so the second
        // pass can resolve owners whatever order the app inserted things in.
        std::map<const NSManagedObject*, std::int64_t> keys;
        auto logChange = [&](const char* entity, std::int64_t key) -> ErrorOr<void> {
            if (!m_changeLogging)
                return {};
            return (*db)->execute("INSERT INTO ZCHANGELOG (ZKIND, ZENTITY, ZOBJECT) VALUES ('insert', ?, ?)",
                { NSString::fromUTF8(entity), key });
        };
        // Notes first, so that each body can name its owner's row.
        for (const auto& object : objects) {
            if (object->entityName() != "Note")
                continue;
            coredata::SQLValue store = std::monostate {};
            if (auto related = object->relatedObject("store"))
                store = integerOf(*related, "primaryKey");
            auto inserted
                = (*db)->execute("INSERT INTO ZNOTE (ZSTORE, ZINTEGERID, ZTITLE, ZSUMMARY, ZCREATIONDATE, "
                                 "ZMODIFICATIONDATE) VALUES (?, ?, ?, ?, ?, ?)",
                    { store, integerOf(*object, "integerId"), textOf(*object, "title"),
                        textOf(*object, "summary"), dateOf(*object, "creationDate"),
                        dateOf(*object, "modificationDate") });
            if (!inserted)
                return inserted;
            // The row id must be taken before logChange(), whose own INSERT would replace it with
            // the key of a ZCHANGELOG row. The same holds for bodyKey below.
            keys[object.get()] = (*db)->lastInsertRowId();
            if (auto logged = logChange("Note", keys[object.get()]); !logged)
                return logged;
        }
        for (const auto& object : objects) {
            if (object->entityName() != "NoteBody")
                continue;
            auto owner = object->relatedObject("owner");
            coredata::SQLValue ownerKey = std::monostate {};
            // An owner that is not among the notes of this save has no key here; the body is then
            // written without an owner and no note is linked to it.
            if (owner && keys.count(owner.get()))
                ownerKey = keys[owner.get()];
            auto inserted = (*db)->execute("INSERT INTO ZNOTEBODY (ZCONTENT, ZOWNER) VALUES (?, ?)",
                { textOf(*object, "content"), ownerKey });
            if (!inserted)
                return inserted;
            std::int64_t bodyKey = (*db)->lastInsertRowId();
            if (auto logged = logChange("NoteBody", bodyKey); !logged)
                return logged;
            // The note's row exists before its body's key is known, so ZBODY is filled in
            // afterwards. allNotes() joins through this column, not ZOWNER, so without the update
            // the content would read back empty. If two bodies name the same note, the later one
            // wins.
            if (std::holds_alternative<std::int64_t>(ownerKey)) {
                auto linked
                    = (*db)->execute("UPDATE ZNOTE SET ZBODY = ? WHERE Z_PK = ?", { bodyKey, ownerKey });
                if (!linked)
                    return linked;
            }
        }
        return {};
    });
    // A connection that failed a write may stay failed: the next save opens one anew. A
    // commit whose sync failed may still have reached the file whole: then it is saved,
    // and saving it again would write the note twice.
    if (!result) {
        // This destroys the object db points to, so db must not be used past this line.
        // landedAnyway() then opens a new connection and sees what really reached the file.
        sharedConnection().reset();
        if (landedAnyway())
            result = {};
    }
    if (!result)
        return result.error().message;
    // Cleared only once the rows are known to be stored, and after landedAnyway() has compared the
    // list with the database. Without this the next save would insert the same objects again.
    managedObjectContext()->clearInsertedObjects();
    return std::nullopt;
}

bool NoteContext::landedAnyway()
{
    // Opening may meet the same fault: a few tries, then the save counts as failed.
    auto db = database();
    // At most three openings in all: the one above and two more here, each after dropping the
    // holder's connection.
    for (int attempt = 1; !db && attempt < 3; ++attempt) {
        sharedConnection().reset();
        db = database();
    }
    if (!db)
        return false;
    for (const auto& object : managedObjectContext()->insertedObjects()) {
        // Bodies carry nothing to recognise them by here, so they are skipped. The query uses IS
        // because, unlike =, it also matches NULL with NULL, as for a note with no title.
        if (object->entityName() != "Note")
            continue;
        // One transaction holds them all: the first note tells.
        auto rows = (*db)->query("SELECT 1 FROM ZNOTE WHERE ZINTEGERID IS ? AND ZTITLE IS ? AND "
                                 "ZCREATIONDATE IS ? AND ZMODIFICATIONDATE IS ? LIMIT 1",
            { integerOf(*object, "integerId"), textOf(*object, "title"), dateOf(*object, "creationDate"),
                dateOf(*object, "modificationDate") });
        return rows && !rows->empty();
    }
    // Reached when the save held no notes; with nothing to compare, it counts as failed.
    return false;
}

// The readers' own connection, read-only: null while there are no notes yet.
static ErrorOr<std::unique_ptr<coredata::SQLiteDatabase>> openForReading()
{
    return coredata::SQLiteDatabase::openForReading(
        device::DeviceRoot::resolve(device::paths::notesDatabase), "ZNOTE");
}

ErrorOr<std::vector<NoteRecords::StoredNote>> NoteRecords::allNotes()
{
    auto db = openForReading();
    if (!db)
        return db.error();
    std::vector<StoredNote> notes;
    // Two different outcomes: an error above means the database could not be opened, while a null
    // connection means no notes exist yet and gives an empty list.
    if (!*db)
        return notes;
    // The LEFT JOINs keep notes that have no store or no body; an inner join would drop them from
    // the list. Missing columns become empty strings or 0 below, so a date of 0 may mean that none
    // was stored.
    auto rows
        = (*db)->query("SELECT n.ZINTEGERID, COALESCE(s.ZNAME, ''), n.ZTITLE, n.ZSUMMARY, b.ZCONTENT, "
                       "n.ZCREATIONDATE, n.ZMODIFICATIONDATE FROM ZNOTE n "
                       "LEFT JOIN ZSTORE s ON s.Z_PK = n.ZSTORE LEFT JOIN ZNOTEBODY b ON b.Z_PK = n.ZBODY "
                       "ORDER BY n.Z_PK");
    if (!rows)
        return rows.error();
    for (const auto& row : *rows) {
        StoredNote note;
        note.integerId = coredata::integerAt(row, 0).value_or(0);
        note.store = coredata::textAt(row, 1).value_or(NSString());
        note.title = coredata::textAt(row, 2).value_or(NSString());
        note.summary = coredata::textAt(row, 3).value_or(NSString());
        note.content = coredata::textAt(row, 4).value_or(NSString());
        note.creationDate = coredata::realAt(row, 5).value_or(0);
        note.modificationDate = coredata::realAt(row, 6).value_or(0);
        notes.push_back(std::move(note));
    }
    return notes;
}

ErrorOr<std::vector<std::string>> NoteRecords::changeLog()
{
    auto db = openForReading();
    if (!db)
        return db.error();
    std::vector<std::string> log;
    if (!*db)
        return log;
    auto rows = (*db)->query("SELECT ZKIND, ZENTITY, ZOBJECT FROM ZCHANGELOG ORDER BY Z_PK");
    if (!rows)
        return rows.error();
    // The number in each entry is the row key, not the note's integerId: a note numbered 7 in the
    // first ZNOTE row is logged as "insert Note 1".
    for (const auto& row : *rows)
        log.push_back(coredata::textAt(row, 0).value_or(NSString()).UTF8String() + " "
            + coredata::textAt(row, 1).value_or(NSString()).UTF8String() + " "
            + std::to_string(coredata::integerAt(row, 2).value_or(0)));
    return log;
}

} // namespace notes
