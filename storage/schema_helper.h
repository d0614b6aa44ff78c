// The schema check of a database file: `SchemaManager` checks every table of a constant
// descriptor list against the file, one `SchemaHelper` per table. Missing tables are
// created with their index, tables whose code version is newer get missing columns added,
// tables whose layout no longer matches are dropped and created anew, and a table that a
// newer program declared incompatible is kept aside under a versioned name. Each table's
// version is stored in a `SchemaVersionTable`. Runs once, on the thread that opens the
// database. Callers give their own descriptors, factories and version-table name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/types.h"

struct sqlite3;

namespace storage {

class SchemaHelper;
class SchemaManager;
class SchemaVersionTable;
struct TableDescriptor;

// {name; SQL type; primary key (1); in the table's index (1)}; a list ends with a null name.
struct CatalogueColumnDef {
    const wchar_t* name;
    const wchar_t* type;
    std::int32_t primaryKey;
    std::int32_t indexed;
};

// Makes a table's helper: S_OK and the object, or E_FAIL and null.
using SchemaHelperFactory = HRESULT (*)(const TableDescriptor* descriptor, SchemaManager* manager,
                                        SchemaHelper** helper);

struct TableSchemaHolder {
    SchemaHelperFactory factory;
    const CatalogueColumnDef* columns;
};

// Descriptor flags.
inline constexpr std::uint32_t kTableNotLoaded = 1;  // left out of the version table's load
inline constexpr std::uint32_t kTableNotSaved = 2;   // no version row is written
inline constexpr std::uint32_t kTableDeleteRow = 4;  // saving deletes the version row

// {name; version; compatible version; flags; holder}; a list ends with a null name.
struct TableDescriptor {
    const wchar_t* name;
    std::int32_t version;
    std::int32_t compatibleVersion;
    std::uint32_t flags;
    const TableSchemaHolder* holder;
};

// Whether a stored column's declared type stores as the defined one does: the same type
// affinity, whatever the spelling or case.
bool SameColumnType(const std::wstring& stored, const std::wstring& defined);

class SchemaHelper {
  public:
    SchemaHelper(SchemaManager& manager, const TableDescriptor& descriptor)
        : manager_(manager), descriptor_(descriptor) {}
    SchemaHelper(const SchemaHelper&) = delete;
    SchemaHelper& operator=(const SchemaHelper&) = delete;
    virtual ~SchemaHelper() = default;

    // The factory every plain table uses.
    static HRESULT Create(const TableDescriptor* descriptor, SchemaManager* manager,
                          SchemaHelper** helper);

    // Creates the table when it is missing (needsCheck = false, changed = true then).
    virtual bool CreateIfMissing(bool& needsCheck, bool& changed);
    // Adds missing columns; rebuild = they could not be added.
    virtual bool Upgrade(bool& needsCheck, bool& changed, bool& rebuild);
    // Recreates the table (under its versioned name when versioned) when forced or when its
    // columns do not match.
    virtual bool Rebuild(bool force, bool& changed);

    // The check of this table.
    bool UpgradeTable();

    bool CreateTable();
    // Every defined column present in a type that stores as defined, and, where the manager
    // asks it, nothing that makes the program's writes fail or do otherwise (ConstraintsFit).
    bool CheckColumns();
    // The table at the name (no view), without triggers, keyed by the defined key columns,
    // with no unique index beside the key, no CHECK or foreign key, and no NOT NULL column
    // but the key and extra columns with a default.
    bool ConstraintsFit();
    // "table" or "view" for what stands at `name` (matched as SQLite matches names).
    std::optional<std::wstring> ObjectTypeAt(const std::wstring& name);
    bool AddMissingColumns();
    bool DropTable();
    // Column name (ASCII lower case, as SQLite matches names) -> declared type of the stored
    // table.
    bool ReadColumns(std::map<std::wstring, std::wstring>& columns);

    // The name the table is stored under: its name, plus its version when versioned.
    std::wstring StoredName() const;
    bool IsVersioned() const { return versioned_; }
    void SetVersioned(bool versioned) { versioned_ = versioned; }
    const TableDescriptor& Descriptor() const { return descriptor_; }
    SchemaManager& Manager() const { return manager_; }

  protected:
    bool Exec(const std::wstring& sql);
    // Whether table `name` stands and holds a row.
    bool HoldsRows(const std::wstring& name);

  private:
    SchemaManager& manager_;
    const TableDescriptor& descriptor_;
    bool versioned_ = false;
};

class SchemaManager {
  public:
    // Loads the version table and makes a helper per descriptor, up to the first without a
    // holder; a table whose factory fails is left out of the check.
    SchemaManager(const TableDescriptor* tables, sqlite3* db, bool ownsHandle,
                  const wchar_t* versionTableName);
    SchemaManager(const SchemaManager&) = delete;
    SchemaManager& operator=(const SchemaManager&) = delete;
    ~SchemaManager();

    // Checks every table in order; false at the first failure.
    bool UpgradeAll();
    // Changes nothing: whether every table stands (under its name or its versioned copy's)
    // with each defined column present in a type that stores as the defined one does, so
    // that the check keeps its rows.
    bool ColumnsFit();
    bool Check() { return UpgradeAll(); }

    // Names of the tables stored under their versioned name.
    const std::set<std::wstring>& VersionedNames() const { return versionedNames_; }
    std::vector<std::wstring> Names() const {
        return std::vector<std::wstring>(versionedNames_.begin(), versionedNames_.end());
    }
    void AddVersionedName(const std::wstring& name) { versionedNames_.insert(name); }
    // Tables whose rows the check took out of what is read (a table that held rows dropped
    // and made anew, or replaced by a new versioned copy).
    const std::set<std::wstring>& RowsLost() const { return rowsLost_; }
    // Whether a table fits only when it also takes the writes as defined (ConstraintsFit):
    // set by callers whose writes replace rows by their key (off by default).
    bool WritesMustFit() const { return writesMustFit_; }
    void SetWritesMustFit(bool must) { writesMustFit_ = must; }
    void NoteRowsLost(const std::wstring& name) { rowsLost_.insert(name); }

    SchemaVersionTable& VersionTable() { return *versionTable_; }
    sqlite3* Handle() const;
    const TableDescriptor* Tables() const { return tables_; }

  private:
    const TableDescriptor* tables_;
    std::unique_ptr<SchemaVersionTable> versionTable_;
    std::vector<std::unique_ptr<SchemaHelper>> helpers_;
    std::set<std::wstring> versionedNames_;
    std::set<std::wstring> rowsLost_;
    bool writesMustFit_ = false;
};

using SchemaCheck = SchemaManager;

}  // namespace storage
