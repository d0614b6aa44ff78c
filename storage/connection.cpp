#include "storage/connection.h"

#include <sqlite3.h>

#include <utility>

#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace storage {

// Close resets the column count to -1, so the attached statement refuses NextRow and every column
// read until SetColumnCount is called, which Query does after its first step.
void Statement::Attach(sqlite3* db, sqlite3_stmt* stmt, int resultCode) {
    Close();
    db_ = db;
    stmt_ = stmt;
    resultCode_ = resultCode;
    eof_ = false;
}

// SQLITE_ROW and SQLITE_DONE both count as success. Any other code resets the statement and sets
// the column count to -1, so later NextRow and column reads fail instead of touching a broken
// statement.
bool Statement::Step() {
    resultCode_ = sqlite3_step(stmt_);
    if (resultCode_ == SQLITE_ROW || resultCode_ == SQLITE_DONE) {
        eof_ = resultCode_ == SQLITE_DONE;
        return true;
    }
    sqlite3_reset(stmt_);
    columnCount_ = -1;
    return false;
}

bool Statement::NextRow() {
    // Leaves resultCode_ at 0 when no statement exists or an earlier step failed, so it cannot be
    // taken for an SQLite result.
    if (stmt_ == nullptr || columnCount_ < 0) {
        resultCode_ = 0;
        return false;
    }
    return Step();
}

std::optional<std::wstring> Statement::ColumnName(int column) const {
    if (ColumnType(column) == -1) {
        return std::nullopt;
    }
    return FromUtf16(sqlite3_column_name16(stmt_, column));
}

std::optional<std::wstring> Statement::ColumnDeclType(int column) const {
    if (ColumnType(column) == -1) {
        return std::nullopt;
    }
    return FromUtf16(sqlite3_column_decltype16(stmt_, column));
}

int Statement::ColumnType(int column) const {
    // With a column count of 3, only columns 0 to 2 pass. A count of -1 rejects every column.
    if (stmt_ == nullptr || column < 0 || column > columnCount_ - 1) {
        return -1;
    }
    return sqlite3_column_type(stmt_, column);
}

bool Statement::GetInt(int column, int& value) const {
    const int type = ColumnType(column);
    // NULL is always refused. Without strict types, SQLite converts other types, so a text column
    // holding "12" reads as 12.
    if (type == -1 || type == SQLITE_NULL || (strictTypes_ && type != SQLITE_INTEGER)) {
        return false;
    }
    value = sqlite3_column_int(stmt_, column);
    return true;
}

bool Statement::GetText(int column, std::wstring& value) const {
    const int type = ColumnType(column);
    if (type == -1 || type == SQLITE_NULL || (strictTypes_ && type != SQLITE_TEXT)) {
        return false;
    }
    // The text is fetched before its byte count, which SQLite requires so that the count matches
    // the converted UTF-16 text.
    const void* text = sqlite3_column_text16(stmt_, column);
    value = FromUtf16(text, sqlite3_column_bytes16(stmt_, column));
    return true;
}

int Statement::GetIntOr(int column, int defaultValue) const {
    int value = defaultValue;
    // GetInt writes `value` only on success, so the default survives a failed read.
    GetInt(column, value);
    return value;
}

std::wstring Statement::GetTextOr(int column, const std::wstring& defaultValue) const {
    std::wstring value;
    return GetText(column, value) ? value : defaultValue;
}

int Statement::Finalize() {
    if (stmt_ == nullptr) {
        return SQLITE_OK;
    }
    // Clearing the pointer first means a second Finalize or Close does nothing.
    return sqlite3_finalize(std::exchange(stmt_, nullptr));
}

void Statement::Close() {
    Finalize();
    columnCount_ = -1;
}

bool Connection::Exec(std::wstring_view sql, int* changes) {
    if (db_ == nullptr) {
        resultCode_ = 0;
        return false;
    }
    const std::string text = platform::WideToUtf8(sql);
    resultCode_ = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (resultCode_ != SQLITE_OK) {
        return false;
    }
    if (changes != nullptr) {
        *changes = sqlite3_changes(db_);
    }
    return true;
}

bool Connection::Prepare(std::wstring_view sql, Statement& statement) {
    if (db_ == nullptr) {
        resultCode_ = 0;
        return false;
    }
    const std::u16string text = ToUtf16(sql);
    sqlite3_stmt* stmt = nullptr;
    resultCode_ = sqlite3_prepare16_v2(db_, text.c_str(), -1, &stmt, nullptr);
    // SQL that holds only whitespace or comments compiles to SQLITE_OK with no statement; this is
    // reported as SQLITE_MISUSE so that callers see a failure.
    if (resultCode_ != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        if (resultCode_ == SQLITE_OK) {
            resultCode_ = SQLITE_MISUSE;
        }
        return false;
    }
    statement.Attach(db_, stmt, resultCode_);
    return true;
}

bool Connection::Query(std::wstring_view sql, Statement& statement) {
    if (!Prepare(sql, statement) || !statement.Step()) {
        return false;
    }
    // The column count is set only after the first step succeeds, so a statement that failed there
    // stays unreadable.
    statement.SetColumnCount(sqlite3_column_count(statement.Handle()));
    return true;
}

bool Connection::QueryHasRow(std::wstring_view sql, Statement& statement) {
    return Query(sql, statement) && !statement.Eof() && statement.ColumnCount() >= 1;
}

bool Connection::QueryInt(std::wstring_view sql, int& value) {
    Statement statement;
    const bool ok = QueryHasRow(sql, statement) && statement.GetInt(0, value);
    statement.Close();
    return ok;
}

bool Connection::TableExists(std::wstring_view name) {
    if (db_ == nullptr) {
        resultCode_ = 0;
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    resultCode_ =
        sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1",
                           -1, &stmt, nullptr);
    if (resultCode_ != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    const std::u16string text = ToUtf16(name);
    int count = 0;
    // The length is in bytes, two per UTF-16 unit; SQLITE_TRANSIENT makes SQLite copy the text,
    // which `text` would otherwise have to outlive.
    resultCode_ = sqlite3_bind_text16(stmt, 1, text.data(), static_cast<int>(text.size() * 2),
                                      SQLITE_TRANSIENT);
    if (resultCode_ == SQLITE_OK) {
        resultCode_ = sqlite3_step(stmt);
        if (resultCode_ == SQLITE_ROW) {
            count = sqlite3_column_int(stmt, 0);
        }
    }
    sqlite3_finalize(stmt);
    // A failure and a missing table both give false; resultCode_ tells them apart, holding
    // SQLITE_ROW after a successful count.
    return count > 0;
}

}  // namespace storage
