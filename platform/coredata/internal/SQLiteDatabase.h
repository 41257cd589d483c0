#pragma once

// A small wrapper of one SQLite connection for the platform's stores (notes, reminders).
// Every statement takes its values through bound parameters; SQL text is always a
// constant of the caller. Connections wait up to 5 s for a lock held by another process.
// Text is stored as UTF-8: it reads back unit for unit as it was bound, except that a lone
// surrogate (which no UTF has a form for) reads back as U+FFFD.

#include "platform/device/ErrorOr.h"
#include "platform/foundation/NSString.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace coredata {

using SQLValue = std::variant<std::monostate, std::int64_t, double, foundation::NSString>;

class SQLiteDatabase {
public:
    // Opens (creating the file, 0600, and its folders, 0700, when absent) with WAL
    // journaling. The file, its -wal and -shm are never opened through a symbolic link.
    static device::ErrorOr<std::unique_ptr<SQLiteDatabase>> open(const std::filesystem::path& path);
    // Opens read-only, for a reader of a store: it takes no write lock and creates nothing
    // (so it never holds up a writer), and in WAL journaling reads the last committed state
    // while a writer is at work. Null when the file, or `table` in it, is not there yet.
    static device::ErrorOr<std::unique_ptr<SQLiteDatabase>> openForReading(
        const std::filesystem::path& path, const char* table);
    // The store's connection kept in `kept` for the life of the process: opened (again, once
    // the file at `path` was removed or replaced) with `schema` run and `seed`, one statement
    // with `seedValue` bound, run after it, so two processes opening a new file at once
    // still seed it once.
    static device::ErrorOr<SQLiteDatabase*> keepOpen(std::unique_ptr<SQLiteDatabase>& kept,
        const std::filesystem::path& path, const char* schema, const char* seed, const SQLValue& seedValue);
    ~SQLiteDatabase();

    // Runs a constant script (schema): no parameters.
    device::ErrorOr<void> executeScript(const char* sql);
    // Runs one statement with `parameters` bound in order; answers the rows it produced.
    using Row = std::vector<SQLValue>;
    device::ErrorOr<std::vector<Row>> query(const char* sql, const std::vector<SQLValue>& parameters = {});
    device::ErrorOr<void> execute(const char* sql, const std::vector<SQLValue>& parameters = {});
    std::int64_t lastInsertRowId() const;

    // Whether this connection, opened by this process, is still on the file now at `path`:
    // false once the file was removed or replaced, the root moved, or after a fork. A
    // store kept open for the life of its process asks this before it writes.
    bool isCurrentFileAt(const std::filesystem::path& path) const;

    // Runs `body` inside one immediate transaction: committed when it answers ok,
    // rolled back otherwise.
    template <class Body> device::ErrorOr<void> inTransaction(Body&& body)
    {
        if (auto begun = execute("BEGIN IMMEDIATE"); !begun)
            return begun;
        device::ErrorOr<void> result = body();
        if (!result) {
            (void)execute("ROLLBACK");
            return result;
        }
        return execute("COMMIT");
    }

private:
    SQLiteDatabase(sqlite3* db, std::filesystem::path path)
        : m_db(db)
        , m_path(std::move(path))
    {
    }
    device::Error lastError(const char* what) const;

    // The statement of `sql`, prepared once for the life of the connection.
    sqlite3_stmt* statementFor(const char* sql);

    sqlite3* m_db;
    std::filesystem::path m_path;
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    // The file opened and the process that opened it.
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    int m_process = 0;
};

// Typed column reads of a row: nullopt when the column holds another type.
std::optional<std::int64_t> integerAt(const SQLiteDatabase::Row& row, std::size_t column);
std::optional<double> realAt(const SQLiteDatabase::Row& row, std::size_t column);
std::optional<foundation::NSString> textAt(const SQLiteDatabase::Row& row, std::size_t column);

} // namespace coredata
