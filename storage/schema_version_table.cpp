/*
 * Keeps one row per described table (Name, Version, CompatibleVersion) in a named table of the
 * database. Load reads these rows into an in-memory cache, and Save writes them back one by one.
 * Load must run first: SetVersion writes nothing until it has, and the get methods answer -1 for
 * every table while the cache is empty. Save compares a descriptor with its cached row and picks
 * the smallest statement (none, insert, one of three updates, or delete). It then records the
 * written values, so a repeated save writes nothing. Each of the five statements is prepared once
 * and kept until Drop or destruction.
 */
#include "storage/schema_version_table.h"

#include <sqlite3.h>

#include <cwchar>
#include <vector>

#include "storage/connection.h"
#include "storage/sqlite_text.h"

namespace storage {

SchemaVersionTable::SchemaVersionTable(const TableDescriptor* tables, sqlite3* db, bool ownsHandle,
                                       std::wstring tableName)
    : tables_(tables), db_(db), ownsHandle_(ownsHandle), tableName_(std::move(tableName)) {}

SchemaVersionTable::SchemaVersionTable(const TableDescriptor* tables, std::wstring path,
                                       std::wstring tableName)
    : tables_(tables), path_(std::move(path)), tableName_(std::move(tableName)) {}

// A handle that still has statements prepared elsewhere makes sqlite3_close fail; sqlite3_close_v2
// then closes it once those are finalized.
SchemaVersionTable::~SchemaVersionTable() {
    for (sqlite3_stmt*& stmt : statements_) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (ownsHandle_ && db_ != nullptr) {
        if (sqlite3_close(db_) != SQLITE_OK) {
            sqlite3_close_v2(db_);
        }
    }
    db_ = nullptr;
}

// An existing handle is used as it is, owned or not. A handle opened here from the path is owned
// and closed at destruction. With neither a handle nor a path there is nothing to open.
bool SchemaVersionTable::OpenConnection() {
    if (db_ != nullptr) {
        return true;
    }
    if (path_.empty()) {
        return false;
    }
    sqlite3* db = nullptr;
    if (OpenDatabaseFile(path_.c_str(), &db) != SQLITE_OK) {
        // Releases any handle the failed open left behind; closing null does nothing.
        sqlite3_close(db);
        return false;
    }
    db_ = db;
    ownsHandle_ = true;
    return true;
}

// Exact, case-sensitive match, walking the list up to its null-named end. Returns null when no
// descriptor carries the name or there is no list.
const TableDescriptor* SchemaVersionTable::FindDescriptor(const wchar_t* name) const {
    for (const TableDescriptor* d = tables_; d != nullptr && d->name != nullptr; ++d) {
        if (std::wcscmp(d->name, name) == 0) {
            return d;
        }
    }
    return nullptr;
}

bool SchemaVersionTable::Load() {
    cache_.clear();
    loaded_ = false;
    // The names are bound, not spliced into the text.
    std::wstring sql =
        L"SELECT Name,Version,CompatibleVersion FROM " + tableName_ + L" WHERE Name IN (";
    std::vector<std::u16string> names;
    // One placeholder per loaded descriptor: with three such tables the text ends in "IN (?,?,?)".
    for (const TableDescriptor* d = tables_; d != nullptr && d->name != nullptr; ++d) {
        if ((d->flags & kTableNotLoaded) != 0) {
            continue;
        }
        sql += names.empty() ? L"?" : L",?";
        names.push_back(ToUtf16(d->name));
    }
    sql += L")";
    // Every table is left out of the load. The cache stays empty and no connection is opened, yet
    // later saves are allowed.
    if (names.empty()) {
        loaded_ = true;
        return true;
    }
    if (!OpenConnection()) {
        return false;
    }
    // Set before the query, so that a missing or dropped version table still counts as loaded and
    // SetVersion can create it.
    loaded_ = true;
    const std::u16string text = ToUtf16(sql);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare16_v2(db_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK ||
        stmt == nullptr) {
        sqlite3_finalize(stmt);
        // No version table yet; one without the three columns is damaged: drop it so the
        // following saves write it anew.
        if (Connection(db_).TableExists(tableName_)) {
            Drop();
        }
        return true;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The length is given in bytes, two per UTF-16 unit, so no terminator is bound.
        sqlite3_bind_text16(stmt, static_cast<int>(i) + 1, names[i].data(),
                            static_cast<int>(names[i].size() * 2), SQLITE_TRANSIENT);
    }
    Statement query;
    query.Attach(db_, stmt, SQLITE_OK);
    // With no row at all, the cache stays empty.
    if (!query.Step()) {
        return true;
    }
    query.SetColumnCount(sqlite3_column_count(stmt));
    if (query.ColumnCount() < 3) {
        query.Close();
        Drop();
        return true;
    }
    while (!query.Eof()) {
        std::wstring name;
        // Rows with an unreadable or empty name are skipped; a name stored twice keeps its last
        // row.
        if (query.GetText(0, name) && !name.empty()) {
            Entry entry;
            entry.version = query.GetIntOr(1, -1);
            entry.compatibleVersion = query.GetIntOr(2, -1);
            cache_[name] = entry;
        }
        // A step that fails partway marks the table as damaged. The table is dropped, which also
        // clears what was cached so far when the drop succeeds.
        if (!query.NextRow()) {
            query.Close();
            Drop();
            return true;
        }
    }
    return true;
}

bool SchemaVersionTable::Create() {
    Connection connection(db_);
    // An existing table is kept whatever its columns; a damaged one is caught by Load.
    if (connection.TableExists(tableName_)) {
        return true;
    }
    return connection.Exec(L"CREATE TABLE " + tableName_ +
                           L" (Name TEXT,Version INTEGER,CompatibleVersion INTEGER)");
}

bool SchemaVersionTable::Drop() {
    // Cached statements are finalized first, so the next RunSave prepares them again against the
    // table created anew.
    for (sqlite3_stmt*& stmt : statements_) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (!Connection(db_).Exec(L"DROP TABLE " + tableName_)) {
        return false;
    }
    // The rows are gone: the following saves write them anew.
    cache_.clear();
    return true;
}

int SchemaVersionTable::GetStored(const wchar_t* name, int* required, bool compatible) {
    const auto it = cache_.find(name);
    // A row the last save deleted counts as absent.
    if (it == cache_.end() || it->second.deleted) {
        return -1;
    }
    Entry& entry = it->second;
    if (required != nullptr) {
        // The descriptor is looked up once and kept in the entry for later calls.
        if (entry.descriptor == nullptr) {
            entry.descriptor = FindDescriptor(name);
        }
        *required = entry.descriptor == nullptr ? -1
                                                : (compatible ? entry.descriptor->compatibleVersion
                                                              : entry.descriptor->version);
    }
    return compatible ? entry.compatibleVersion : entry.version;
}

int SchemaVersionTable::GetVersion(const wchar_t* name, int* required) {
    return GetStored(name, required, false);
}

int SchemaVersionTable::GetCompatibleVersion(const wchar_t* name, int* required) {
    return GetStored(name, required, true);
}

bool SchemaVersionTable::SetVersion(const wchar_t* name) {
    // Nothing is written before Load has run, so Save always compares against the stored rows.
    if (!loaded_) {
        return false;
    }
    const TableDescriptor* descriptor = FindDescriptor(name);
    if (descriptor == nullptr || !OpenConnection() || !Create()) {
        return false;
    }
    return Save(*descriptor);
}

bool SchemaVersionTable::RunSave(StatementKind kind, const TableDescriptor& descriptor) {
    static const wchar_t* const kTexts[kCount] = {
        L" VALUES(?1,?2,?3)",
        L" WHERE Name=?1",
        L" SET Version=?2,CompatibleVersion=?3 WHERE Name=?1",
        L" SET Version=?2 WHERE Name=?1",
        L" SET CompatibleVersion=?3 WHERE Name=?1",
    };
    static const wchar_t* const kVerbs[kCount] = {L"INSERT INTO ", L"DELETE FROM ", L"UPDATE ",
                                                  L"UPDATE ", L"UPDATE "};
    // Each kind is prepared on first use and then reused. A failed prepare leaves the slot null,
    // so the next call tries again.
    sqlite3_stmt*& stmt = statements_[kind];
    if (stmt == nullptr) {
        const std::u16string text = ToUtf16(kVerbs[kind] + tableName_ + kTexts[kind]);
        if (sqlite3_prepare16_v2(db_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK ||
            stmt == nullptr) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
            return false;
        }
    }
    // The name is bound without a terminator so that "Name=?1" and the load's IN list
    // match it.
    const std::u16string name = ToUtf16(descriptor.name);
    bool ok = sqlite3_bind_text16(stmt, 1, name.data(), static_cast<int>(name.size() * 2),
                                  SQLITE_TRANSIENT) == SQLITE_OK;
    // Only the parameters the kind's text names are bound: a delete binds the name alone,
    // kUpdateVersion binds the name and ?2.
    if (ok && (kind == kInsert || kind == kUpdateBoth || kind == kUpdateVersion)) {
        ok = sqlite3_bind_int(stmt, 2, descriptor.version) == SQLITE_OK;
    }
    if (ok && (kind == kInsert || kind == kUpdateBoth || kind == kUpdateCompatible)) {
        ok = sqlite3_bind_int(stmt, 3, descriptor.compatibleVersion) == SQLITE_OK;
    }
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    // Reset runs even after a failed step, so the kept statement can run again; either failure
    // makes the save fail.
    ok = sqlite3_reset(stmt) == SQLITE_OK && ok;
    return ok;
}

bool SchemaVersionTable::Save(const TableDescriptor& descriptor) {
    if ((descriptor.flags & kTableNotSaved) != 0) {
        return true;
    }
    const auto it = cache_.find(descriptor.name);
    const bool cached = it != cache_.end();
    bool wrote = false;
    if ((descriptor.flags & kTableDeleteRow) == 0) {
        StatementKind kind = kInsert;
        if (cached) {
            // Example: cached 3/2 and described 4/2 give kUpdateVersion; described 4/3 gives
            // kUpdateBoth; a deleted row is inserted again.
            const bool sameVersion = it->second.version == descriptor.version;
            const bool sameCompatible =
                it->second.compatibleVersion == descriptor.compatibleVersion;
            if (sameVersion && sameCompatible && !it->second.deleted) {
                return true;
            }
            kind = it->second.deleted ? kInsert
                   : sameVersion      ? kUpdateCompatible
                   : sameCompatible   ? kUpdateVersion
                                      : kUpdateBoth;
        }
        wrote = RunSave(kind, descriptor);
    } else {
        // No delete is needed when the load covered the table and found no row, or when the row is
        // already deleted. For a table left out of the load the row is unknown, so the delete
        // runs.
        if (((descriptor.flags & kTableNotLoaded) == 0 && !cached) ||
            (cached && it->second.deleted)) {
            return true;
        }
        wrote = RunSave(kDelete, descriptor);
    }
    if (!wrote) {
        return false;
    }
    // The cache now matches the stored row, so an unchanged second save returns early, and
    // GetVersion answers -1 after a delete.
    Entry& entry = cache_[descriptor.name];
    entry.version = descriptor.version;
    entry.compatibleVersion = descriptor.compatibleVersion;
    entry.deleted = (descriptor.flags & kTableDeleteRow) != 0;
    entry.descriptor = &descriptor;
    return true;
}

}  // namespace storage
