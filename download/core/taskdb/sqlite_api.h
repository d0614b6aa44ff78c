// The download manager's run-time binding of SQLite: 26 entry points bound by name from
// "sqlite3.dll" beside the main program, all or none. The library handle is kept for the
// life of the process; Unload only forgets the entry points. Load and Unload run on the
// thread that initialises or shuts down the manager; the pointers are read from any thread
// after a successful load.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace download {

class SqliteApi {
  public:
    using Destructor = void (*)(void*);
    using ExecCallback = int (*)(void*, int, char**, char**);

    int (*open16)(const void* filename, sqlite3** db) = nullptr;
    sqlite3_stmt* (*next_stmt)(sqlite3* db, sqlite3_stmt* stmt) = nullptr;
    int (*finalize)(sqlite3_stmt* stmt) = nullptr;
    int (*close)(sqlite3* db) = nullptr;
    const void* (*errmsg16)(sqlite3* db) = nullptr;
    int (*exec)(sqlite3* db, const char* sql, ExecCallback callback, void* context,
                char** error) = nullptr;
    int (*reset)(sqlite3_stmt* stmt) = nullptr;
    int (*changes)(sqlite3* db) = nullptr;
    int (*prepare16_v2)(sqlite3* db, const void* sql, int bytes, sqlite3_stmt** stmt,
                        const void** tail) = nullptr;
    int (*bind_int)(sqlite3_stmt* stmt, int index, int value) = nullptr;
    int (*bind_int64)(sqlite3_stmt* stmt, int index, std::int64_t value) = nullptr;
    int (*bind_double)(sqlite3_stmt* stmt, int index, double value) = nullptr;
    int (*bind_text16)(sqlite3_stmt* stmt, int index, const void* text, int bytes,
                       Destructor destructor) = nullptr;
    int (*bind_blob)(sqlite3_stmt* stmt, int index, const void* bytes, int length,
                     Destructor destructor) = nullptr;
    int (*bind_null)(sqlite3_stmt* stmt, int index) = nullptr;
    int (*step)(sqlite3_stmt* stmt) = nullptr;
    const void* (*column_name16)(sqlite3_stmt* stmt, int column) = nullptr;
    const void* (*column_decltype16)(sqlite3_stmt* stmt, int column) = nullptr;
    int (*column_type)(sqlite3_stmt* stmt, int column) = nullptr;
    const void* (*column_text16)(sqlite3_stmt* stmt, int column) = nullptr;
    int (*column_int)(sqlite3_stmt* stmt, int column) = nullptr;
    std::int64_t (*column_int64)(sqlite3_stmt* stmt, int column) = nullptr;
    double (*column_double)(sqlite3_stmt* stmt, int column) = nullptr;
    int (*column_bytes)(sqlite3_stmt* stmt, int column) = nullptr;
    const void* (*column_blob)(sqlite3_stmt* stmt, int column) = nullptr;
    int (*column_count)(sqlite3_stmt* stmt) = nullptr;

    // The process-wide binding.
    static SqliteApi& Instance();

    // Binds the entry points from the library (see LibraryPath); afterwards IsLoaded tells
    // whether all 26 were found. A binding already loaded stays; a failed one is tried again
    // by the next call.
    void Load();
    // Forgets the entry points; the library stays loaded.
    void Unload();
    bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }

    // Where the library is looked for: "..\sqlite3.dll" combined with the main program's
    // full file name, i.e. sqlite3.dll in the program's folder; or sqlite3.dll in the folder
    // set here (test programs that do not stand in the program folder).
    std::wstring LibraryPath() const;
    void SetLibraryFolder(std::wstring folder) { libraryFolder_ = std::move(folder); }

    // The 26 entry-point names in binding order.
    static const char* const kEntryPoints[26];

  private:
    void Clear();

    std::atomic<bool> loaded_{false};
    std::wstring libraryFolder_;
};

}  // namespace download
