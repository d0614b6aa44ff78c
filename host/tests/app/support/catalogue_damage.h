// Test support for Kelvane.exe meeting a catalogue it cannot fully use: the catalogue's place
// and settings on the test machine, a keyed connection as another program would hold one, and
// damage written into the file. Test thread only.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace kelvane_test {

inline constexpr wchar_t kSettings[] =
    L"C:\\users\\Public\\Documents\\Galdren Network\\Kelvane\\Profiles\\config.ini";

inline std::string CataloguePath(const platform::testing::ScopedMachine& machine) {
    return machine.DriveC() +
           "/users/Public/Documents/Galdren Network/Kelvane/Profiles/Data/Software.dat";
}

// The environment variable for the runs of one case.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (!value.empty()) {
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

// A keyed connection to the installed catalogue, as another program would hold it.
class CatalogueConnection {
  public:
    explicit CatalogueConnection(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        const std::string key = "{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}";
        sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
    }
    ~CatalogueConnection() { sqlite3_close(db_); }
    CatalogueConnection(const CatalogueConnection&) = delete;
    CatalogueConnection& operator=(const CatalogueConnection&) = delete;

    int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    // The first column of the first row as a number; -1 when it cannot be read.
    long long Number(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        long long value = -1;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return value;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Overwrites `count` pages of 1024 bytes with zeros, from page `first` (0-based; negative
// counts from the end).
inline void ZeroPages(const std::string& path, long first, long count) {
    const auto size = static_cast<long>(std::filesystem::file_size(path));
    const long pageSize = 1024;
    const long pages = size / pageSize;
    const long from = first >= 0 ? first : pages + first;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(from * pageSize);
    const std::string zeros(static_cast<std::size_t>(count * pageSize), '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

inline int StoredDataVersion() {
    return static_cast<int>(GetPrivateProfileIntW(L"DBDataVersion", L"Version", -1, kSettings));
}

inline void SetStoredDataVersion(int version) {
    WritePrivateProfileStringW(L"DBDataVersion", L"Version", std::to_wstring(version).c_str(),
                               kSettings);
}
}  // namespace kelvane_test
