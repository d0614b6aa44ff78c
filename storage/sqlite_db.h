// Throwing wide-character layer over SQLite's UTF-16 interface, used by the catalogue
// builder to open, key, fill and query the catalogue file: one connection (`SQLiteDB`),
// one prepared statement with parameters (`SQLiteStatement`), the cursor over the rows of
// one statement (`SQLiteQuery`). Failures are thrown as `CppSQLite3Exception` by value.
// Objects belong to the thread that uses the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

// Code of the layer's own errors (no handle, bad column, scalar without a row, ...).
inline constexpr int kSQLiteLayerError = 1000;

// A failure of the access layer: a SQLite result code or 1000, and SQLite's message when
// the layer read one.
class CppSQLite3Exception {
  public:
    CppSQLite3Exception(int errorCode, const wchar_t* errorMessage);
    CppSQLite3Exception(const CppSQLite3Exception& other) = default;
    CppSQLite3Exception& operator=(const CppSQLite3Exception& other) = default;
    virtual ~CppSQLite3Exception() = default;

    int ErrorCode() const { return errorCode_; }
    // Null when the failure carries no message.
    const wchar_t* ErrorMessage() const { return message_ ? message_->c_str() : nullptr; }

  private:
    int errorCode_;
    std::optional<std::wstring> message_;
};

// Cursor over the rows of one statement, positioned on a row or at end-of-rows.
class SQLiteQuery {
  public:
    SQLiteQuery() = default;
    SQLiteQuery(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStatement);
    SQLiteQuery(SQLiteQuery&& other) noexcept;
    SQLiteQuery& operator=(SQLiteQuery&& other);
    virtual ~SQLiteQuery();

    int NumFields() const { return columns_; }
    int FieldIndex(const wchar_t* name) const;
    std::wstring FieldName(int field) const;
    std::wstring FieldDeclType(int field) const;
    int FieldDataType(int field) const;
    std::wstring FieldValue(int field) const;
    std::wstring FieldValue(const wchar_t* name) const;
    int GetIntField(int field, int nullValue = 0) const;
    int GetIntField(const wchar_t* name, int nullValue = 0) const;
    double GetFloatField(int field, double nullValue = 0.0) const;
    double GetFloatField(const wchar_t* name, double nullValue = 0.0) const;
    std::wstring GetStringField(int field, const wchar_t* nullValue = L"") const;
    std::wstring GetStringField(const wchar_t* name, const wchar_t* nullValue = L"") const;
    const unsigned char* GetBlobField(int field, int& length) const;
    const unsigned char* GetBlobField(const wchar_t* name, int& length) const;
    bool FieldIsNull(int field) const;
    bool FieldIsNull(const wchar_t* name) const;
    bool Eof() const { return eof_; }
    void NextRow();
    void Finalize();

  private:
    void CheckField(int field) const;
    void CheckStatement() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool eof_ = true;
    int columns_ = 0;
    bool ownsStatement_ = false;
};

// One prepared statement; bind, run, reset and run again.
class SQLiteStatement {
  public:
    SQLiteStatement() = default;
    SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt);
    // Moving hands the statement over: the source is left without one.
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other);
    virtual ~SQLiteStatement();

    // Binds the text up to its terminator.
    void Bind(int param, const wchar_t* value);
    void Bind(int param, int value);
    void Bind(int param, double value);
    void BindInt64(int param, std::int64_t value);
    // Binds text as the catalogue's statement objects store it: a non-empty text with its
    // terminating zero unit, an empty text empty, so "=" matches between the two.
    void BindStoredText(int param, std::wstring_view value);
    void BindBlob(int param, const void* value, int length);
    void BindNull(int param);
    int ExecDML();
    void Reset();
    void Finalize();
    bool HasStatement() const { return stmt_ != nullptr; }

  private:
    void CheckStatement() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection. Not copyable: two objects closing one handle would close it twice.
class SQLiteDB {
  public:
    SQLiteDB() = default;
    SQLiteDB(SQLiteDB&& other) noexcept;
    SQLiteDB& operator=(SQLiteDB&& other);
    virtual ~SQLiteDB();

    // Opens (creating when missing) the file at a Windows path.
    void Open(const wchar_t* path);
    void Close();
    // Keys the connection (KeyConnection: the store's key is derived once per process);
    // returns SQLite's result code and never throws.
    int SetKey(const void* key, int length);
    int SetBusyTimeout(int ms);
    int ExecDML(const wchar_t* sql);
    SQLiteQuery ExecQuery(const wchar_t* sql);
    int ExecScalar(const wchar_t* sql);
    SQLiteStatement CompileStatement(const wchar_t* sql);
    std::int64_t LastRowId() const;
    sqlite3* Handle() const { return db_; }

  private:
    sqlite3_stmt* Prepare(const wchar_t* sql, int& rc);

    sqlite3* db_ = nullptr;
    int busyTimeoutMs_ = 60000;
};

}  // namespace storage
