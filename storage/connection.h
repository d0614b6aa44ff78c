// Non-throwing helpers around a SQLite connection handle that someone else owns:
// `Connection` runs texts and `Statement` is the row cursor of one prepared statement.
// Every operation reports through its result and a stored SQLite result code. Used on the
// thread that runs the database's statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

// Row cursor over one prepared statement (owned).
class Statement {
  public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { Close(); }

    // Takes over a prepared statement on `db` with the prepare's result code.
    void Attach(sqlite3* db, sqlite3_stmt* stmt, int resultCode);

    // One sqlite3_step: true on a row or at the end (Eof() set exactly at the end); any
    // other result resets the statement, forgets the column count and gives false.
    bool Step();
    // Steps again when there is a statement and a current column count.
    bool NextRow();

    std::optional<std::wstring> ColumnName(int column) const;
    // Declared type; empty text for a column without one; nothing outside the row.
    std::optional<std::wstring> ColumnDeclType(int column) const;
    // SQLite's column type, -1 without a statement or outside 0 to ColumnCount() - 1.
    int ColumnType(int column) const;

    // False for a NULL column (or, with strict types, any other type than INTEGER),
    // leaving `value` as it was.
    bool GetInt(int column, int& value) const;
    // Text up to its first zero character; false unless the column holds text (strict) or
    // anything but NULL.
    bool GetText(int column, std::wstring& value) const;
    int GetIntOr(int column, int defaultValue) const;
    std::wstring GetTextOr(int column, const std::wstring& defaultValue) const;

    int Finalize();
    void Close();

    void SetStrictTypes(bool strict) { strictTypes_ = strict; }
    int ColumnCount() const { return columnCount_; }
    void SetColumnCount(int count) { columnCount_ = count; }
    bool Eof() const { return eof_; }
    int ResultCode() const { return resultCode_; }
    sqlite3_stmt* Handle() const { return stmt_; }
    sqlite3* Db() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int resultCode_ = 0;
    int columnCount_ = -1;
    bool eof_ = false;
    bool strictTypes_ = false;
};

// Runs texts on a connection handle it does not own.
class Connection {
  public:
    explicit Connection(sqlite3* db) : db_(db) {}

    // sqlite3_exec of the text; `changes` receives sqlite3_changes on success.
    bool Exec(std::wstring_view sql, int* changes = nullptr);
    // Prepares the text into `statement`, not stepped yet.
    bool Prepare(std::wstring_view sql, Statement& statement);
    // Prepares the text into `statement` and steps once; the column count is read on success.
    bool Query(std::wstring_view sql, Statement& statement);
    // Query, with a current row of at least one column.
    bool QueryHasRow(std::wstring_view sql, Statement& statement);
    // Column 0 of the first row as an integer; `value` is left alone when there is none.
    bool QueryInt(std::wstring_view sql, int& value);
    // Whether a table of that name exists (the name is bound, never spliced into SQL).
    bool TableExists(std::wstring_view name);

    int ResultCode() const { return resultCode_; }
    sqlite3* Db() const { return db_; }

  private:
    sqlite3* db_;
    int resultCode_ = 0;
};

}  // namespace storage
