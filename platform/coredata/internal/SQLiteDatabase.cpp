#include "platform/coredata/internal/SQLiteDatabase.h"

#include "platform/device/FileError.h"
#include "platform/device/OwnedFiles.h"
#include "platform/foundation/internal/LazyLibrary.h"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace coredata {

using device::Error;
using device::ErrorOr;

namespace {

// SQLite is opened with the first database: the stores live in the shell, and the many
// app processes that never open one neither map the library nor bind its symbols.
struct SQLiteFunctions {
    decltype(&::sqlite3_bind_double) bind_double = nullptr;
    decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
    decltype(&::sqlite3_bind_null) bind_null = nullptr;
    decltype(&::sqlite3_bind_text64) bind_text64 = nullptr;
    decltype(&::sqlite3_busy_timeout) busy_timeout = nullptr;
    decltype(&::sqlite3_clear_bindings) clear_bindings = nullptr;
    decltype(&::sqlite3_close) close = nullptr;
    decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
    decltype(&::sqlite3_column_count) column_count = nullptr;
    decltype(&::sqlite3_column_double) column_double = nullptr;
    decltype(&::sqlite3_column_int64) column_int64 = nullptr;
    decltype(&::sqlite3_column_text) column_text = nullptr;
    decltype(&::sqlite3_column_type) column_type = nullptr;
    decltype(&::sqlite3_errcode) errcode = nullptr;
    decltype(&::sqlite3_errmsg) errmsg = nullptr;
    decltype(&::sqlite3_exec) exec = nullptr;
    decltype(&::sqlite3_finalize) finalize = nullptr;
    decltype(&::sqlite3_last_insert_rowid) last_insert_rowid = nullptr;
    decltype(&::sqlite3_open_v2) open_v2 = nullptr;
    decltype(&::sqlite3_prepare_v3) prepare_v3 = nullptr;
    decltype(&::sqlite3_reset) reset = nullptr;
    decltype(&::sqlite3_step) step = nullptr;
    bool loaded = false;
};

// Every call but open()'s first comes after open() found the library.
const SQLiteFunctions& sqlite()
{
    static const SQLiteFunctions s_functions = [] {
        static foundation::LazyLibrary s_library("libsqlite3.so.0");
        SQLiteFunctions functions;
        bool loaded = true;
        loaded &= s_library.resolve(functions.bind_double, "sqlite3_bind_double");
        loaded &= s_library.resolve(functions.bind_int64, "sqlite3_bind_int64");
        loaded &= s_library.resolve(functions.bind_null, "sqlite3_bind_null");
        loaded &= s_library.resolve(functions.bind_text64, "sqlite3_bind_text64");
        loaded &= s_library.resolve(functions.busy_timeout, "sqlite3_busy_timeout");
        loaded &= s_library.resolve(functions.clear_bindings, "sqlite3_clear_bindings");
        loaded &= s_library.resolve(functions.close, "sqlite3_close");
        loaded &= s_library.resolve(functions.column_bytes, "sqlite3_column_bytes");
        loaded &= s_library.resolve(functions.column_count, "sqlite3_column_count");
        loaded &= s_library.resolve(functions.column_double, "sqlite3_column_double");
        loaded &= s_library.resolve(functions.column_int64, "sqlite3_column_int64");
        loaded &= s_library.resolve(functions.column_text, "sqlite3_column_text");
        loaded &= s_library.resolve(functions.column_type, "sqlite3_column_type");
        loaded &= s_library.resolve(functions.errcode, "sqlite3_errcode");
        loaded &= s_library.resolve(functions.errmsg, "sqlite3_errmsg");
        loaded &= s_library.resolve(functions.exec, "sqlite3_exec");
        loaded &= s_library.resolve(functions.finalize, "sqlite3_finalize");
        loaded &= s_library.resolve(functions.last_insert_rowid, "sqlite3_last_insert_rowid");
        loaded &= s_library.resolve(functions.open_v2, "sqlite3_open_v2");
        loaded &= s_library.resolve(functions.prepare_v3, "sqlite3_prepare_v3");
        loaded &= s_library.resolve(functions.reset, "sqlite3_reset");
        loaded &= s_library.resolve(functions.step, "sqlite3_step");
        functions.loaded = loaded;
        return functions;
    }();
    return s_functions;
}

// The path SQLite is given: the store's folder without the links it may be reached
// through (SQLite's NOFOLLOW refuses a link anywhere in the name; the device root may
// well lie behind one of the person's), the store's own name as it is, so that a link in
// the store's place is refused.
std::filesystem::path pathWithoutLinks(const std::filesystem::path& path)
{
    std::error_code ec;
    auto folder = std::filesystem::canonical(path.parent_path(), ec);
    return ec ? path : folder / path.filename();
}

// The store's file, made 0600 here if it is not there yet, so that SQLite (which gives
// its -wal and -shm files the store's mode) makes those 0600 too; never through a link.
ErrorOr<void> createPrivateFile(const std::filesystem::path& path)
{
    auto opened = device::openPrivateFile(path, O_RDWR | O_CREAT, "open the store");
    if (!opened)
        return opened.error();
    ::close(*opened);
    return {};
}

// A connection that waits up to 5 s for another's lock. Its files are never opened
// through a link.
ErrorOr<sqlite3*> openConnection(const std::filesystem::path& path, int flags)
{
    if (!sqlite().loaded)
        return Error { "cannot open " + path.string() + ": SQLite is not available" };
    sqlite3* db = nullptr;
    if (sqlite().open_v2(
            pathWithoutLinks(path).c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr)
        != SQLITE_OK) {
        Error error { std::string("cannot open ") + path.string() + ": "
            + (db ? sqlite().errmsg(db) : "out of memory") };
        sqlite().close(db);
        return error;
    }
    sqlite().busy_timeout(db, 5000);
    return db;
}

} // namespace

device::ErrorOr<std::unique_ptr<SQLiteDatabase>> SQLiteDatabase::open(const std::filesystem::path& path)
{
    if (auto made = device::makePrivateFolders(path.parent_path()); !made)
        return made.error();
    if (auto created = createPrivateFile(path); !created)
        return created.error();
    auto db = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db)
        return db.error();
    std::unique_ptr<SQLiteDatabase> database(new SQLiteDatabase(*db, path));
    database->m_process = ::getpid();
    if (auto configured = database->executeScript("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
        !configured)
        return configured.error();
    struct stat file { };
    if (::stat(path.c_str(), &file) == 0) {
        database->m_device = file.st_dev;
        database->m_inode = file.st_ino;
    }
    return database;
}

device::ErrorOr<std::unique_ptr<SQLiteDatabase>> SQLiteDatabase::openForReading(
    const std::filesystem::path& path, const char* table)
{
    struct stat file { };
    if (::lstat(path.c_str(), &file) != 0) {
        if (errno == ENOENT)
            return std::unique_ptr<SQLiteDatabase>();
        return Error { device::fileErrorText(errno, path), errno };
    }
    if (S_ISLNK(file.st_mode))
        return Error { device::fileErrorText(ELOOP, path), ELOOP };
    auto db = openConnection(path, SQLITE_OPEN_READONLY);
    if (!db)
        return db.error();
    std::unique_ptr<SQLiteDatabase> database(new SQLiteDatabase(*db, path));
    database->m_process = ::getpid();
    auto tables = database->query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
        { foundation::NSString::fromUTF8(table) });
    if (!tables)
        return tables.error();
    if (tables->empty())
        return std::unique_ptr<SQLiteDatabase>();
    return database;
}

device::ErrorOr<SQLiteDatabase*> SQLiteDatabase::keepOpen(std::unique_ptr<SQLiteDatabase>& kept,
    const std::filesystem::path& path, const char* schema, const char* seed, const SQLValue& seedValue)
{
    if (kept && !kept->isCurrentFileAt(path))
        kept.reset();
    if (!kept) {
        auto opened = open(path);
        if (!opened)
            return opened.error();
        if (auto created = (*opened)->executeScript(schema); !created) {
            (void)(*opened)->executeScript("ROLLBACK");
            return created.error();
        }
        if (auto seeded = (*opened)->execute(seed, { seedValue }); !seeded)
            return seeded.error();
        kept = std::move(*opened);
    }
    return kept.get();
}

SQLiteDatabase::~SQLiteDatabase()
{
    // A connection inherited through fork belongs to the parent: closing it here could
    // checkpoint and remove files the parent still uses.
    if (m_process != ::getpid())
        return;
    for (auto& [sql, statement] : m_statements)
        sqlite().finalize(statement);
    sqlite().close(m_db);
}

bool SQLiteDatabase::isCurrentFileAt(const std::filesystem::path& path) const
{
    struct stat file { };
    return m_process == ::getpid() && ::stat(path.c_str(), &file) == 0 && file.st_dev == m_device
        && file.st_ino == m_inode;
}

Error SQLiteDatabase::lastError(const char* what) const
{
    // A full disk is told as every file of the device tells it.
    if (sqlite().errcode(m_db) == SQLITE_FULL)
        return Error { std::string(what) + ": " + device::fileErrorText(ENOSPC, m_path), ENOSPC };
    return Error { std::string(what) + ": " + sqlite().errmsg(m_db) };
}

ErrorOr<void> SQLiteDatabase::executeScript(const char* sql)
{
    if (sqlite().exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return lastError("sqlite");
    return {};
}

namespace {

int bindValue(sqlite3_stmt* statement, int index, const SQLValue& value)
{
    if (auto* i = std::get_if<std::int64_t>(&value))
        return sqlite().bind_int64(statement, index, *i);
    if (auto* r = std::get_if<double>(&value))
        return sqlite().bind_double(statement, index, *r);
    if (auto* s = std::get_if<foundation::NSString>(&value)) {
        // Converted here, lone surrogates to U+FFFD: SQLite's own conversion of ill-formed
        // UTF-16 pairs a lone surrogate with the unit after it.
        std::string utf8 = s->UTF8String();
        return sqlite().bind_text64(
            statement, index, utf8.data(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    return sqlite().bind_null(statement, index);
}

SQLValue columnValue(sqlite3_stmt* statement, int column)
{
    switch (sqlite().column_type(statement, column)) {
    case SQLITE_INTEGER:
        return std::int64_t(sqlite().column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite().column_double(statement, column);
    case SQLITE_TEXT: {
        // Read as stored and converted here: SQLite's own conversion to UTF-16 turns the
        // noncharacters U+FFFE and U+FFFF into U+FFFD.
        auto* bytes = reinterpret_cast<const char*>(sqlite().column_text(statement, column));
        int length = sqlite().column_bytes(statement, column);
        return foundation::NSString::fromUTF8(std::string_view(bytes ? bytes : "", std::size_t(length)));
    }
    default:
        return std::monostate {};
    }
}

} // namespace

sqlite3_stmt* SQLiteDatabase::statementFor(const char* sql)
{
    sqlite3_stmt*& statement = m_statements[sql];
    if (!statement
        && sqlite().prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        sqlite().finalize(statement);
        m_statements.erase(sql);
        return nullptr;
    }
    return statement;
}

ErrorOr<std::vector<SQLiteDatabase::Row>> SQLiteDatabase::query(
    const char* sql, const std::vector<SQLValue>& parameters)
{
    // Each statement is parsed once per connection; a store asks the same few again and
    // again for every note or reminder.
    sqlite3_stmt* statement = statementFor(sql);
    if (!statement)
        return lastError("sqlite prepare");
    auto ready = [](sqlite3_stmt* used) {
        sqlite().reset(used);
        sqlite().clear_bindings(used);
    };
    std::unique_ptr<sqlite3_stmt, decltype(ready)> guard(statement, ready);
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (bindValue(statement, int(i + 1), parameters[i]) != SQLITE_OK)
            return lastError("sqlite bind");
    std::vector<Row> rows;
    for (;;) {
        int rc = sqlite().step(statement);
        if (rc == SQLITE_DONE)
            return rows;
        if (rc != SQLITE_ROW)
            return lastError("sqlite step");
        Row row;
        for (int c = 0, n = sqlite().column_count(statement); c < n; ++c)
            row.push_back(columnValue(statement, c));
        rows.push_back(std::move(row));
    }
}

ErrorOr<void> SQLiteDatabase::execute(const char* sql, const std::vector<SQLValue>& parameters)
{
    auto rows = query(sql, parameters);
    if (!rows)
        return rows.error();
    return {};
}

std::int64_t SQLiteDatabase::lastInsertRowId() const
{
    return sqlite().last_insert_rowid(m_db);
}

std::optional<std::int64_t> integerAt(const SQLiteDatabase::Row& row, std::size_t column)
{
    if (column < row.size())
        if (auto* i = std::get_if<std::int64_t>(&row[column]))
            return *i;
    return std::nullopt;
}

std::optional<double> realAt(const SQLiteDatabase::Row& row, std::size_t column)
{
    if (column < row.size()) {
        if (auto* r = std::get_if<double>(&row[column]))
            return *r;
        if (auto* i = std::get_if<std::int64_t>(&row[column]))
            return double(*i);
    }
    return std::nullopt;
}

std::optional<foundation::NSString> textAt(const SQLiteDatabase::Row& row, std::size_t column)
{
    if (column < row.size())
        if (auto* s = std::get_if<foundation::NSString>(&row[column]))
            return *s;
    return std::nullopt;
}

} // namespace coredata
