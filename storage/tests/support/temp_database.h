// Test support: a database file in a fresh machine folder, reached by its Windows path.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "storage/sqlite_text.h"

namespace storage::testing {

class TempDatabase {
  public:
    explicit TempDatabase(const char* fileName = "test.db")
        : path_(platform::FromHostPath(machine_.DriveC() + "/" + fileName)) {}

    // Windows path of the file.
    const std::wstring& Path() const { return path_; }

    // A new connection to the file (the caller closes it).
    sqlite3* OpenHandle() const {
        sqlite3* db = nullptr;
        if (OpenDatabaseFile(path_.c_str(), &db) != SQLITE_OK) {
            sqlite3_close(db);
            return nullptr;
        }
        return db;
    }

  private:
    platform::testing::ScopedMachine machine_;
    std::wstring path_;
};

// Runs SQL on a handle; returns SQLite's result code.
inline int Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// First column of the first row as UTF-8 text ("<null>" for NULL, "<none>" without a row).
inline std::string QueryText(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        return "<error>";
    }
    std::string result = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        result = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return result;
}

}  // namespace storage::testing
