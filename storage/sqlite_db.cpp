/*
 * Wraps the SQLite C interface in three classes that convert between wide strings and UTF-16 and
 * turn failing result codes into CppSQLite3Exception. SQLiteDB owns the connection and either runs
 * SQL text at once (ExecDML, ExecScalar), returns a SQLiteQuery already stepped to its first row,
 * or returns a SQLiteStatement to bind and run repeatedly. Queries and statements keep the raw
 * connection handle, take their statement with them when moved and finalize it in their
 * destructors, swallowing errors there; an explicit Finalize or Close reports those errors
 * instead. Failures raised by the wrapper itself, such as a column out of range or a use without a
 * statement, carry kSQLiteLayerError and no message, while SQLite's own failures carry the
 * connection's error text.
 */
#include "storage/sqlite_db.h"

#include <sqlite3.h>

#include <cwchar>
#include <utility>

#include "storage/sqlite_text.h"
#include "storage/store_key.h"

namespace storage {
namespace {

// Raised for misuse caught by the wrapper rather than by SQLite, so callers can tell these apart
// by the kSQLiteLayerError code.
[[noreturn]] void ThrowOwn() {
    throw CppSQLite3Exception(kSQLiteLayerError, nullptr);
}

// The message is copied into a wide string before the throw, so later calls on the connection
// cannot change it; without a connection only the code is kept.
[[noreturn]] void ThrowWithMessage(int rc, sqlite3* db) {
    if (db == nullptr) {
        throw CppSQLite3Exception(rc, nullptr);
    }
    const std::wstring message = FromUtf16(sqlite3_errmsg16(db));
    throw CppSQLite3Exception(rc, message.c_str());
}

// Parses base 10 and stops at the first character that is not a digit, so "42abc" gives 42 and ""
// or "abc" gives 0.
int WToI(const std::wstring& text) {
    return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
}

}  // namespace

// A null message leaves message_ empty.
CppSQLite3Exception::CppSQLite3Exception(int errorCode, const wchar_t* errorMessage)
    : errorCode_(errorCode) {
    if (errorMessage != nullptr) {
        message_ = errorMessage;
    }
}

// SQLiteQuery

SQLiteQuery::SQLiteQuery(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStatement)
    : db_(db),
      stmt_(stmt),
      eof_(eof),
      columns_(stmt != nullptr ? sqlite3_column_count(stmt) : 0),
      ownsStatement_(ownsStatement) {}

// The moved-from query keeps a null statement, so its destructor finalizes nothing and the
// statement is finalized only once.
SQLiteQuery::SQLiteQuery(SQLiteQuery&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      eof_(other.eof_),
      columns_(other.columns_),
      ownsStatement_(other.ownsStatement_) {}

// The statement held before the move is finalized first, and that step can throw.
SQLiteQuery& SQLiteQuery::operator=(SQLiteQuery&& other) {
    if (this != &other) {
        Finalize();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        eof_ = other.eof_;
        columns_ = other.columns_;
        ownsStatement_ = other.ownsStatement_;
    }
    return *this;
}

// Errors from finalizing are swallowed because a destructor must not throw; call Finalize directly
// to see them.
SQLiteQuery::~SQLiteQuery() {
    try {
        Finalize();
    } catch (...) {
    }
}

void SQLiteQuery::CheckStatement() const {
    if (stmt_ == nullptr) {
        ThrowOwn();
    }
}

// Valid fields run from 0 to columns_ - 1, so with 3 columns field 3 or -1 throws; the column
// count is read once at construction.
void SQLiteQuery::CheckField(int field) const {
    CheckStatement();
    if (field < 0 || field > columns_ - 1) {
        ThrowOwn();
    }
}

// Compares names exactly and returns the first match, so with duplicate column names the leftmost
// wins; a null name, a missing statement or an unknown name throws.
int SQLiteQuery::FieldIndex(const wchar_t* name) const {
    if (name != nullptr && stmt_ != nullptr) {
        for (int i = 0; i < columns_; ++i) {
            if (FromUtf16(sqlite3_column_name16(stmt_, i)) == name) {
                return i;
            }
        }
    }
    ThrowOwn();
}

std::wstring SQLiteQuery::FieldName(int field) const {
    CheckField(field);
    return FromUtf16(sqlite3_column_name16(stmt_, field));
}

std::wstring SQLiteQuery::FieldDeclType(int field) const {
    CheckField(field);
    return FromUtf16(sqlite3_column_decltype16(stmt_, field));
}

int SQLiteQuery::FieldDataType(int field) const {
    CheckField(field);
    return sqlite3_column_type(stmt_, field);
}

std::wstring SQLiteQuery::FieldValue(int field) const {
    CheckField(field);
    const void* text = sqlite3_column_text16(stmt_, field);
    return FromUtf16(text, sqlite3_column_bytes16(stmt_, field));
}

std::wstring SQLiteQuery::FieldValue(const wchar_t* name) const {
    return FieldValue(FieldIndex(name));
}

// A SQL NULL returns nullValue instead of SQLite's 0, so callers can choose a value that stands
// out.
int SQLiteQuery::GetIntField(int field, int nullValue) const {
    if (FieldDataType(field) == SQLITE_NULL) {
        return nullValue;
    }
    return sqlite3_column_int(stmt_, field);
}

int SQLiteQuery::GetIntField(const wchar_t* name, int nullValue) const {
    return GetIntField(FieldIndex(name), nullValue);
}

double SQLiteQuery::GetFloatField(int field, double nullValue) const {
    if (FieldDataType(field) == SQLITE_NULL) {
        return nullValue;
    }
    return sqlite3_column_double(stmt_, field);
}

double SQLiteQuery::GetFloatField(const wchar_t* name, double nullValue) const {
    return GetFloatField(FieldIndex(name), nullValue);
}

// A null nullValue makes a SQL NULL read as an empty string.
std::wstring SQLiteQuery::GetStringField(int field, const wchar_t* nullValue) const {
    if (FieldDataType(field) == SQLITE_NULL) {
        return nullValue != nullptr ? nullValue : L"";
    }
    const void* text = sqlite3_column_text16(stmt_, field);
    return FromUtf16(text, sqlite3_column_bytes16(stmt_, field));
}

std::wstring SQLiteQuery::GetStringField(const wchar_t* name, const wchar_t* nullValue) const {
    return GetStringField(FieldIndex(name), nullValue);
}

const unsigned char* SQLiteQuery::GetBlobField(int field, int& length) const {
    CheckField(field);
    length = sqlite3_column_bytes16(stmt_, field);
    return static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, field));
}

const unsigned char* SQLiteQuery::GetBlobField(const wchar_t* name, int& length) const {
    return GetBlobField(FieldIndex(name), length);
}

bool SQLiteQuery::FieldIsNull(int field) const {
    return FieldDataType(field) == SQLITE_NULL;
}

bool SQLiteQuery::FieldIsNull(const wchar_t* name) const {
    return FieldIsNull(FieldIndex(name));
}

// eof_ is true after the last row; a failing step finalizes and drops the statement and reports
// the finalize's code, so any later call throws the wrapper's own error.
void SQLiteQuery::NextRow() {
    CheckStatement();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        eof_ = true;
    } else if (rc == SQLITE_ROW) {
        eof_ = false;
    } else {
        // Finalize runs whatever ownsStatement_ says, because the statement is unusable after a
        // failed step.
        const int finalizeRc = sqlite3_finalize(std::exchange(stmt_, nullptr));
        ThrowWithMessage(finalizeRc, db_);
    }
}

// A query built with ownsStatement false leaves its statement to its owner and only forgets
// nothing; stmt_ is cleared before the finalize result is checked, so a throw here still leaves no
// handle behind.
void SQLiteQuery::Finalize() {
    if (stmt_ != nullptr && ownsStatement_) {
        const int rc = sqlite3_finalize(std::exchange(stmt_, nullptr));
        if (rc != SQLITE_OK) {
            ThrowWithMessage(rc, db_);
        }
    }
}

// SQLiteStatement

SQLiteStatement::SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) {
    if (this != &other) {
        Finalize();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

SQLiteStatement::~SQLiteStatement() {
    try {
        Finalize();
    } catch (...) {
    }
}

void SQLiteStatement::CheckStatement() const {
    if (stmt_ == nullptr) {
        ThrowOwn();
    }
}

// A null value binds SQL NULL, not empty text. SQLITE_TRANSIENT makes SQLite copy the text, so the
// local UTF-16 buffer may go away after the call. Bind failures throw the code without a message.
void SQLiteStatement::Bind(int param, const wchar_t* value) {
    CheckStatement();
    const std::u16string text = ToUtf16(value != nullptr ? value : L"");
    const int rc = value != nullptr
                       ? sqlite3_bind_text16(stmt_, param, text.c_str(), -1, SQLITE_TRANSIENT)
                       : sqlite3_bind_null(stmt_, param);
    if (rc != SQLITE_OK) {
        throw CppSQLite3Exception(rc, nullptr);
    }
}

void SQLiteStatement::Bind(int param, int value) {
    CheckStatement();
    const int rc = sqlite3_bind_int(stmt_, param, value);
    if (rc != SQLITE_OK) {
        throw CppSQLite3Exception(rc, nullptr);
    }
}

void SQLiteStatement::Bind(int param, double value) {
    CheckStatement();
    const int rc = sqlite3_bind_double(stmt_, param, value);
    if (rc != SQLITE_OK) {
        throw CppSQLite3Exception(rc, nullptr);
    }
}

void SQLiteStatement::BindInt64(int param, std::int64_t value) {
    CheckStatement();
    const int rc = sqlite3_bind_int64(stmt_, param, value);
    if (rc != SQLITE_OK) {
        throw CppSQLite3Exception(rc, nullptr);
    }
}

// The byte count covers every UTF-16 unit plus the terminating one at two bytes each, so "abc"
// passes 8 bytes; empty text passes 0 and binds as empty text.
void SQLiteStatement::BindStoredText(int param, std::wstring_view value) {
    CheckStatement();
    const std::u16string text = ToUtf16(value);
    const int bytes = text.empty() ? 0 : static_cast<int>(text.size() * 2 + 2);
    const int rc = sqlite3_bind_text16(stmt_, param, text.c_str(), bytes, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        throw CppSQLite3Exception(rc, nullptr);
    }
}

void SQLiteStatement::BindBlob(int param, const void* value, int length) {
    CheckStatement();
    const int rc = sqlite3_bind_blob(stmt_, param, value, length, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        throw CppSQLite3Exception(rc, nullptr);
    }
}

void SQLiteStatement::BindNull(int param) {
    CheckStatement();
    const int rc = sqlite3_bind_null(stmt_, param);
    if (rc != SQLITE_OK) {
        throw CppSQLite3Exception(rc, nullptr);
    }
}

// Both SQLITE_ROW and any error count as failure here. The statement is reset before throwing so
// it can be bound and run again, and the reset's result code is the one reported.
int SQLiteStatement::ExecDML() {
    CheckStatement();
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
        const int resetRc = sqlite3_reset(stmt_);
        ThrowWithMessage(resetRc, db_);
    }
    // Read before the reset, taking the rows changed by this run.
    const int changes = sqlite3_changes(db_);
    const int resetRc = sqlite3_reset(stmt_);
    if (resetRc != SQLITE_OK) {
        ThrowWithMessage(resetRc, db_);
    }
    return changes;
}

void SQLiteStatement::Reset() {
    if (stmt_ != nullptr) {
        const int rc = sqlite3_reset(stmt_);
        if (rc != SQLITE_OK) {
            ThrowWithMessage(rc, db_);
        }
    }
}

void SQLiteStatement::Finalize() {
    if (stmt_ != nullptr) {
        const int rc = sqlite3_finalize(std::exchange(stmt_, nullptr));
        if (rc != SQLITE_OK) {
            ThrowWithMessage(rc, db_);
        }
    }
}

// SQLiteDB

SQLiteDB::SQLiteDB(SQLiteDB&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busyTimeoutMs_(other.busyTimeoutMs_) {}

SQLiteDB& SQLiteDB::operator=(SQLiteDB&& other) {
    if (this != &other) {
        Close();
        db_ = std::exchange(other.db_, nullptr);
        busyTimeoutMs_ = other.busyTimeoutMs_;
    }
    return *this;
}

// Close throws when statements or queries on this connection are still unfinalized, and it leaves
// db_ set in that case, which is what lets this handler still reach the handle.
SQLiteDB::~SQLiteDB() {
    try {
        Close();
    } catch (...) {
        // Statements still prepared on the handle: the connection closes once the last of
        // them is finalized, instead of leaking.
        sqlite3_close_v2(std::exchange(db_, nullptr));
    }
}

// Opens into a local handle and replaces the current connection only on success, so a failed open
// leaves any open connection as it was. The stored busy timeout is applied here, so a
// SetBusyTimeout made before Open still takes effect.
void SQLiteDB::Open(const wchar_t* path) {
    sqlite3* db = nullptr;
    const int rc = OpenDatabaseFile(path, &db);
    if (rc != SQLITE_OK) {
        const std::wstring message =
            db != nullptr ? FromUtf16(sqlite3_errmsg16(db)) : std::wstring(L"unable to open");
        sqlite3_close(db);
        throw CppSQLite3Exception(rc, message.c_str());
    }
    Close();
    db_ = db;
    sqlite3_busy_timeout(db_, busyTimeoutMs_);
}

void SQLiteDB::Close() {
    if (db_ == nullptr) {
        return;
    }
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        ThrowWithMessage(rc, db_);
    }
    db_ = nullptr;
}

// Returns SQLITE_MISUSE rather than throwing when no connection is open.
int SQLiteDB::SetKey(const void* key, int length) {
    if (db_ == nullptr) {
        return SQLITE_MISUSE;
    }
    return KeyConnection(db_, key, length);
}

// The timeout is kept even while closed and applied by the next Open.
int SQLiteDB::SetBusyTimeout(int ms) {
    busyTimeoutMs_ = ms;
    if (db_ == nullptr) {
        return SQLITE_MISUSE;
    }
    return sqlite3_busy_timeout(db_, ms);
}

// A null sql is prepared as empty text. Only the first statement of the text is compiled, and the
// rest is ignored. On failure rc carries the code and the result is null.
sqlite3_stmt* SQLiteDB::Prepare(const wchar_t* sql, int& rc) {
    if (db_ == nullptr) {
        ThrowOwn();
    }
    const std::u16string text = ToUtf16(sql != nullptr ? sql : L"");
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare16(db_, text.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

int SQLiteDB::ExecDML(const wchar_t* sql) {
    if (db_ == nullptr) {
        ThrowOwn();
    }
    // A finalize that reports SQLITE_SCHEMA prepares and runs the text again. Other failures
    // throw, with the finalize's code checked before the step's.
    for (;;) {
        int rc = SQLITE_OK;
        sqlite3_stmt* stmt = Prepare(sql, rc);
        if (stmt == nullptr) {
            // A text that does not prepare is a failure, not zero changed rows.
            ThrowWithMessage(rc == SQLITE_OK ? SQLITE_MISUSE : rc, db_);
        }
        const int stepRc = sqlite3_step(stmt);
        if (stepRc == SQLITE_ERROR) {
            const std::wstring message = FromUtf16(sqlite3_errmsg16(db_));
            sqlite3_finalize(stmt);
            throw CppSQLite3Exception(SQLITE_ERROR, message.c_str());
        }
        const int finalizeRc = sqlite3_finalize(stmt);
        if (finalizeRc == SQLITE_SCHEMA) {
            continue;
        }
        if (finalizeRc != SQLITE_OK) {
            ThrowWithMessage(finalizeRc, db_);
        }
        if (stepRc != SQLITE_DONE && stepRc != SQLITE_ROW) {
            ThrowWithMessage(stepRc, db_);
        }
        return sqlite3_changes(db_);
    }
}

// The returned query owns the statement and is already on its first row, with Eof true when there
// are none; the loop retries on SQLITE_SCHEMA just as ExecDML does.
SQLiteQuery SQLiteDB::ExecQuery(const wchar_t* sql) {
    if (db_ == nullptr) {
        ThrowOwn();
    }
    for (;;) {
        int rc = SQLITE_OK;
        sqlite3_stmt* stmt = Prepare(sql, rc);
        if (stmt == nullptr) {
            // Empty or comment-only text prepares with SQLITE_OK and no statement, so that case is
            // reported as SQLITE_MISUSE.
            ThrowWithMessage(rc == SQLITE_OK ? SQLITE_MISUSE : rc, db_);
        }
        const int stepRc = sqlite3_step(stmt);
        if (stepRc == SQLITE_DONE || stepRc == SQLITE_ROW) {
            return SQLiteQuery(db_, stmt, stepRc == SQLITE_DONE, true);
        }
        const int finalizeRc = sqlite3_finalize(stmt);
        if (finalizeRc == SQLITE_SCHEMA) {
            continue;
        }
        ThrowWithMessage(finalizeRc != SQLITE_OK ? finalizeRc : stepRc, db_);
    }
}

// Reads the first column of the first row as text and parses it with WToI, so NULL or non-numeric
// text gives 0; no row or no column throws. Finalizing explicitly lets a finalize error throw
// instead of being swallowed by the destructor.
int SQLiteDB::ExecScalar(const wchar_t* sql) {
    SQLiteQuery query = ExecQuery(sql);
    if (query.Eof() || query.NumFields() < 1) {
        ThrowOwn();
    }
    const int value = WToI(query.FieldValue(0));
    query.Finalize();
    return value;
}

// A text that does not prepare gives a statement with no handle: rc is dropped, every bind or run
// on it throws the wrapper's own error, and Reset does nothing.
SQLiteStatement SQLiteDB::CompileStatement(const wchar_t* sql) {
    int rc = SQLITE_OK;
    sqlite3_stmt* stmt = Prepare(sql, rc);
    return SQLiteStatement(db_, stmt);
}

std::int64_t SQLiteDB::LastRowId() const {
    return sqlite3_last_insert_rowid(db_);
}

}  // namespace storage
