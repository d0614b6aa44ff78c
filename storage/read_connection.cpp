#include "storage/read_connection.h"

#include <sqlite3.h>

#include "storage/connection.h"
#include "storage/database.h"
#include "storage/record_set.h"
#include "storage/row_run.h"

namespace storage {

namespace {

// How long a statement of a read connection waits for a lock another connection holds.
constexpr int kReadBusyWaitMs = 5000;

}  // namespace

ReadConnection::ReadConnection(Database& database) : database_(database) {
    sqlite3* const main = database.Handle();
    const char* const path = main != nullptr ? sqlite3_db_filename(main, "main") : nullptr;
    if (path == nullptr || *path == '\0') {
        resultCode_ = SQLITE_CANTOPEN;
        return;
    }
    sqlite3* handle = nullptr;
    resultCode_ =
        sqlite3_open_v2(path, &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (resultCode_ != SQLITE_OK) {
        sqlite3_close(handle);
        return;
    }
    handle_ = handle;
    // A lock another connection holds for a moment is waited for, within a bound.
    sqlite3_busy_timeout(handle_, kReadBusyWaitMs);
    database_.AddReader(this);
}

ReadConnection::~ReadConnection() {
    if (handle_ != nullptr) {
        database_.RemoveReader(this);
        sqlite3_close(handle_);
    }
}

void ReadConnection::Interrupt() {
    interrupted_.store(true, std::memory_order_relaxed);
    sqlite3_interrupt(handle_);
}

bool ReadConnection::ReadRange(std::wstring_view sql, std::int64_t first, std::int64_t last,
                               RecordSet& into) {
    if (handle_ == nullptr) {
        resultCode_ = SQLITE_CANTOPEN;
        return false;
    }
    // A range is read once, in order: a small page cache does, and takes little fresh
    // memory. Set here, on the reading thread, as it reads the schema.
    Connection connection(handle_);
    if (!cacheSet_) {
        connection.Exec(L"PRAGMA cache_size = -256");
        cacheSet_ = true;
    }
    Statement statement;
    if (!connection.Prepare(sql, statement)) {
        resultCode_ = connection.ResultCode();
        return false;
    }
    sqlite3_stmt* const stmt = statement.Handle();
    if (sqlite3_bind_int64(stmt, 1, first) != SQLITE_OK ||
        sqlite3_bind_int64(stmt, 2, last) != SQLITE_OK) {
        resultCode_ = SQLITE_RANGE;
        return false;
    }
    const int columns = sqlite3_column_count(stmt);
    for (;;) {
        // An interrupt that came before the statement started is not seen by SQLite.
        if (WasInterrupted()) {
            resultCode_ = SQLITE_INTERRUPT;
            return false;
        }
        if (!statement.Step()) {
            resultCode_ = statement.ResultCode();
            return false;
        }
        if (statement.Eof()) {
            break;
        }
        into.ReadRow(StatementRow(stmt, columns));
    }
    resultCode_ = SQLITE_OK;
    return true;
}

bool ScansInRowIdOrder(sqlite3* handle, std::wstring_view sql, std::wstring_view alias) {
    std::wstring text = L"EXPLAIN QUERY PLAN ";
    text += sql;
    Statement plan;
    constexpr int kDetail = 3;
    std::wstring detail;
    if (!Connection(handle).Query(text, plan) || plan.Eof() || !plan.GetText(kDetail, detail)) {
        return false;
    }
    // The outermost loop comes first: "SCAN <alias>", or "SCAN TABLE <table> AS <alias>" from
    // older libraries. An index scan names it after the alias.
    const std::wstring plain = L"SCAN " + std::wstring(alias);
    const std::wstring named = L" AS " + std::wstring(alias);
    return detail == plain || (detail.starts_with(L"SCAN TABLE ") && detail.ends_with(named) &&
                               detail.find(L" USING ") == std::wstring::npos);
}

std::optional<std::pair<std::int64_t, std::int64_t>> RowIdSpan(sqlite3* handle,
                                                               std::wstring_view table) {
    std::wstring quoted = L"\"";
    for (const wchar_t c : table) {
        quoted += c;
        if (c == L'"') {
            quoted += c;
        }
    }
    quoted += L'"';
    // One aggregate a query, so that each reads one end of the table rather than all of it.
    const std::wstring sql = L"SELECT (SELECT min(rowid) FROM " + quoted +
                             L"), (SELECT max(rowid) FROM " + quoted + L")";
    Statement span;
    if (!Connection(handle).Query(sql, span) || span.Eof() ||
        sqlite3_column_type(span.Handle(), 0) != SQLITE_INTEGER ||
        sqlite3_column_type(span.Handle(), 1) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    return std::make_pair(sqlite3_column_int64(span.Handle(), 0),
                          sqlite3_column_int64(span.Handle(), 1));
}

}  // namespace storage
