// The table of stored schema versions in a database file (one row a table: Name, Version,
// CompatibleVersion), read once when a schema check starts and written row by row as
// tables change. Used on the thread that runs the schema check.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "storage/schema_helper.h"

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

class SchemaVersionTable {
  public:
    // Over a connection handle (closed at destruction only when `ownsHandle`).
    SchemaVersionTable(const TableDescriptor* tables, sqlite3* db, bool ownsHandle,
                       std::wstring tableName);
    // Over a database file at a Windows path, opened on first need.
    SchemaVersionTable(const TableDescriptor* tables, std::wstring path, std::wstring tableName);
    SchemaVersionTable(const SchemaVersionTable&) = delete;
    SchemaVersionTable& operator=(const SchemaVersionTable&) = delete;
    ~SchemaVersionTable();

    // Reads the rows of the described tables (flag bit 0 left out). A missing table is an
    // empty cache; a damaged one is dropped. False only when no connection can be had.
    bool Load();
    bool Create();
    bool Drop();
    // Writes the descriptor's row as its flags say (insert, update, delete or nothing).
    bool Save(const TableDescriptor& descriptor);
    // Stored version of a table, -1 when it has no row. With `required`, that receives the
    // version the code describes (-1 for a table without descriptor).
    int GetVersion(const wchar_t* name, int* required = nullptr);
    int GetCompatibleVersion(const wchar_t* name, int* required = nullptr);
    // Saves the row of the described table `name`.
    bool SetVersion(const wchar_t* name);

    bool IsLoaded() const { return loaded_; }
    sqlite3* Handle() const { return db_; }
    const std::wstring& TableName() const { return tableName_; }

  private:
    struct Entry {
        int version = -1;
        int compatibleVersion = -1;
        bool deleted = false;
        const TableDescriptor* descriptor = nullptr;
    };
    enum StatementKind { kInsert, kDelete, kUpdateBoth, kUpdateVersion, kUpdateCompatible, kCount };

    bool OpenConnection();
    const TableDescriptor* FindDescriptor(const wchar_t* name) const;
    int GetStored(const wchar_t* name, int* required, bool compatible);
    bool RunSave(StatementKind kind, const TableDescriptor& descriptor);

    const TableDescriptor* tables_;
    std::wstring path_;
    sqlite3* db_ = nullptr;
    bool ownsHandle_ = false;
    std::wstring tableName_;
    bool loaded_ = false;
    sqlite3_stmt* statements_[kCount] = {};
    std::map<std::wstring, Entry> cache_;
};

}  // namespace storage
