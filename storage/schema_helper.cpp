/*
 * Creates, checks and upgrades the tables that a list of descriptors defines. SchemaManager loads
 * the version table and makes one SchemaHelper per descriptor through its factory; UpgradeAll runs
 * each helper's UpgradeTable in order and stops at the first failure. A helper compares stored
 * columns with defined ones by name folded to ASCII lower case and by type affinity, and when they
 * do not fit it drops and recreates the table, first telling the manager when rows are lost. When
 * the manager requires writes to fit, the check also covers keys, NOT NULL columns, triggers,
 * unique indexes and constraints.
 */
#include "storage/schema_helper.h"

#include <cwctype>
#include <new>
#include <string_view>

#include <sqlite3.h>

#include "platform/errors.h"
#include "storage/connection.h"
#include "storage/schema_version_table.h"

namespace storage {

namespace {

// The type affinity SQLite gives a declared column type: the rules of its own column
// declarations, matched without regard to case ("nvarchar" and "NVARCHAR", "INT" and
// "INTEGER" store the same way).
enum class Affinity { kInteger, kText, kBlob, kReal, kNumeric };

Affinity AffinityOf(const std::wstring& declared) {
    // Tests run in SQLite's order and the first match wins: "FLOATING POINT" holds INT and is
    // integer, "VARCHAR(20)" is text, an empty type is blob, and "DECIMAL" is numeric.
    std::wstring upper = declared;
    for (wchar_t& c : upper) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    const auto has = [&](const wchar_t* part) { return upper.find(part) != std::wstring::npos; };
    if (has(L"INT")) {
        return Affinity::kInteger;
    }
    if (has(L"CHAR") || has(L"CLOB") || has(L"TEXT")) {
        return Affinity::kText;
    }
    if (upper.empty() || has(L"BLOB")) {
        return Affinity::kBlob;
    }
    if (has(L"REAL") || has(L"FLOA") || has(L"DOUB")) {
        return Affinity::kReal;
    }
    return Affinity::kNumeric;
}

// SQLite matches column names without regard to ASCII case.
std::wstring FoldedName(std::wstring_view name) {
    std::wstring folded(name);
    // Only A to Z are folded; every other character is kept as it is.
    for (wchar_t& c : folded) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return folded;
}

// Whether a table's CREATE text holds a CHECK or a foreign key: a bare word, outside quoted
// names and literals.
bool HasConstraintWord(const std::wstring& sql) {
    std::wstring word;
    // Tests the word gathered so far and empties it, so each word is tested once, when something
    // that is not part of a word ends it.
    const auto ends = [&]() {
        const bool found = word == L"CHECK" || word == L"REFERENCES" || word == L"FOREIGN";
        word.clear();
        return found;
    };
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const wchar_t c = sql[i];
        wchar_t close = 0;
        if (c == L'\'' || c == L'"' || c == L'`') {
            close = c;
        } else if (c == L'[') {
            close = L']';
        }
        if (close != 0) {
            // A quote also ends the word before it. The quoted part is then skipped whole, so
            // "check" inside a quoted name or literal is never a word, and an unclosed quote ends
            // the search with false.
            if (ends()) {
                return true;
            }
            const std::size_t end = sql.find(close, i + 1);
            if (end == std::wstring::npos) {
                return false;
            }
            i = end;
            continue;
        }
        if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
            c == L'_' || c > 0x7F) {
            word += static_cast<wchar_t>(std::towupper(c));
        } else if (ends()) {
            return true;
        }
    }
    return ends();
}

}  // namespace

bool SameColumnType(const std::wstring& stored, const std::wstring& defined) {
    // Example: "INT" and "BIGINT" match as integer, while "TEXT" and "BLOB" do not.
    return AffinityOf(stored) == AffinityOf(defined);
}

HRESULT SchemaHelper::Create(const TableDescriptor* descriptor, SchemaManager* manager,
                             SchemaHelper** helper) {
    *helper = nullptr;
    // A null descriptor or manager, or a failed allocation, leaves *helper null and returns
    // E_FAIL.
    if (descriptor == nullptr || manager == nullptr) {
        return E_FAIL;
    }
    *helper = new (std::nothrow) SchemaHelper(*manager, *descriptor);
    return *helper != nullptr ? S_OK : E_FAIL;
}

std::wstring SchemaHelper::StoredName() const {
    std::wstring name = descriptor_.name;
    if (versioned_) {
        name += std::to_wstring(descriptor_.version);
    }
    return name;
}

bool SchemaHelper::Exec(const std::wstring& sql) {
    return Connection(manager_.Handle()).Exec(sql);
}

bool SchemaHelper::ReadColumns(std::map<std::wstring, std::wstring>& columns) {
    Connection connection(manager_.Handle());
    Statement statement;
    if (!connection.Query(L"SELECT * FROM " + StoredName(), statement)) {
        return false;
    }
    for (int i = 0; i < statement.ColumnCount(); ++i) {
        // Keyed by the folded name; a column with no declared type maps to empty text, which
        // AffinityOf reads as blob.
        columns[FoldedName(statement.ColumnName(i).value_or(L""))] =
            statement.ColumnDeclType(i).value_or(L"");
    }
    return true;
}

bool SchemaHelper::CreateTable() {
    const std::wstring name = StoredName();
    const CatalogueColumnDef* columns = descriptor_.holder->columns;
    std::wstring sql = L"CREATE TABLE " + name + L"(";
    std::wstring indexed;
    for (const CatalogueColumnDef* c = columns; c != nullptr && c->name != nullptr; ++c) {
        if (c != columns) {
            sql += L",";
        }
        sql += c->name;
        sql += L" ";
        sql += c->type;
        if (c->primaryKey == 1) {
            sql += L" PRIMARY KEY";
        }
        if (c->indexed == 1) {
            if (!indexed.empty()) {
                indexed += L", ";
            }
            indexed += c->name;
        }
    }
    sql += L")";
    if (!Exec(sql)) {
        return false;
    }
    if (indexed.empty()) {
        return true;
    }
    // Example: Id INTEGER as key and Name TEXT indexed give "CREATE TABLE T(Id INTEGER PRIMARY
    // KEY,Name TEXT)" and then "CREATE INDEX TIndex ON T(Name)". The index is made only once the
    // table exists.
    return Exec(L"CREATE INDEX " + name + L"Index " + L"ON " + name + L"(" + indexed + L")");
}

bool SchemaHelper::CheckColumns() {
    std::map<std::wstring, std::wstring> stored;
    if (!ReadColumns(stored)) {
        return false;
    }
    const CatalogueColumnDef* columns = descriptor_.holder->columns;
    if (columns == nullptr) {
        return false;
    }
    for (const CatalogueColumnDef* c = columns; c->name != nullptr; ++c) {
        const auto it = stored.find(FoldedName(c->name));
        // Stored columns that are not defined do not matter; each defined one must be stored with
        // the same affinity.
        if (it == stored.end() || !SameColumnType(it->second, c->type)) {
            return false;
        }
    }
    return !manager_.WritesMustFit() || ConstraintsFit();
}

std::optional<std::wstring> SchemaHelper::ObjectTypeAt(const std::wstring& name) {
    Connection connection(manager_.Handle());
    Statement statement;
    std::wstring type;
    if (!connection.Query(L"SELECT type FROM sqlite_master WHERE name = '" + name +
                              L"' COLLATE NOCASE AND type IN ('table', 'view')",
                          statement) ||
        statement.Eof() || !statement.GetText(0, type)) {
        return std::nullopt;
    }
    return type;
}

bool SchemaHelper::ConstraintsFit() {
    const std::wstring name = StoredName();
    // A view at the name, or nothing there, does not fit.
    if (ObjectTypeAt(name).value_or(L"") != L"table") {
        return false;
    }
    Connection connection(manager_.Handle());
    Statement statement;
    // A trigger runs what the program never asked for on each write.
    if (!connection.Query(L"SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" +
                              name + L"' COLLATE NOCASE",
                          statement) ||
        !statement.Eof()) {
        return false;
    }
    // The key the program's writes replace rows by, and no column that refuses what it writes.
    std::set<std::wstring> keyDefined;
    std::set<std::wstring> defined;
    for (const CatalogueColumnDef* c = descriptor_.holder->columns; c->name != nullptr; ++c) {
        defined.insert(FoldedName(c->name));
        if (c->primaryKey == 1) {
            keyDefined.insert(FoldedName(c->name));
        }
    }
    std::set<std::wstring> keyStored;
    if (!connection.Query(L"PRAGMA table_info('" + name + L"')", statement)) {
        return false;
    }
    for (; !statement.Eof(); statement.NextRow()) {
        const std::wstring column = FoldedName(statement.GetTextOr(1, L""));
        const bool notNull = statement.GetIntOr(3, 0) != 0;
        const bool hasDefault = statement.ColumnType(4) != SQLITE_NULL;
        const bool key = statement.GetIntOr(5, 0) != 0;
        if (key) {
            keyStored.insert(column);
        }
        const bool isDefined = defined.count(column) != 0;
        // A NOT NULL column fails unless it is a stored key that is also a defined key. A defined
        // column fails even with a default; a column that is only stored passes when it has one.
        if (notNull && !(key && keyDefined.count(column) != 0) && (isDefined || !hasDefault)) {
            return false;
        }
    }
    // A result code other than these means the row loop ended on an error rather than at the end.
    if (statement.ResultCode() != SQLITE_OK && statement.ResultCode() != SQLITE_DONE &&
        statement.ResultCode() != SQLITE_ROW) {
        return false;
    }
    // The stored key must be exactly the defined key columns, no more and no fewer.
    if (keyStored != keyDefined) {
        return false;
    }
    // A unique index other than the key's makes a replacing write delete other rows.
    if (!connection.Query(L"PRAGMA index_list('" + name + L"')", statement)) {
        return false;
    }
    for (; !statement.Eof(); statement.NextRow()) {
        // Column 2 of index_list tells whether the index is unique and column 3 where it came
        // from; "pk" marks the key's own index.
        if (statement.GetIntOr(2, 0) != 0 && statement.GetTextOr(3, L"") != L"pk") {
            return false;
        }
    }
    // A CHECK or a foreign key refuses rows the program writes.
    std::wstring sql;
    if (!connection.Query(L"SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" +
                              name + L"' COLLATE NOCASE",
                          statement) ||
        statement.Eof() || !statement.GetText(0, sql)) {
        return false;
    }
    return !HasConstraintWord(sql);
}

bool SchemaHelper::AddMissingColumns() {
    std::map<std::wstring, std::wstring> stored;
    if (!ReadColumns(stored)) {
        return false;
    }
    for (const CatalogueColumnDef* c = descriptor_.holder->columns;
         c != nullptr && c->name != nullptr; ++c) {
        if (stored.count(FoldedName(c->name)) != 0) {
            continue;
        }
        // Columns are added one by one; a failure returns false and keeps those added before it.
        if (!Exec(std::wstring(L"ALTER TABLE ") + descriptor_.name + L" ADD " + c->name + L" " +
                  c->type)) {
            return false;
        }
    }
    return true;
}

bool SchemaHelper::DropTable() {
    const std::wstring name = StoredName();
    // Anything that is not a view, including nothing at all, is dropped as a table.
    return Exec(
        (ObjectTypeAt(name).value_or(L"table") == L"view" ? L"DROP VIEW " : L"DROP TABLE ") + name);
}

bool SchemaHelper::CreateIfMissing(bool& needsCheck, bool& changed) {
    // A view at the name stands where the table should: the check makes the table anew.
    if (ObjectTypeAt(descriptor_.name).has_value()) {
        // needsCheck stays as the caller set it, so the stored table is checked next.
        return true;
    }
    if (!CreateTable() || !CheckColumns()) {
        return false;
    }
    // A table just made and checked needs no further check, and changed makes UpgradeTable record
    // its version.
    needsCheck = false;
    changed = true;
    return true;
}

bool SchemaHelper::Upgrade(bool& needsCheck, bool& /*changed*/, bool& rebuild) {
    needsCheck = true;
    // Columns that could not be added force a rebuild.
    rebuild = !AddMissingColumns();
    return true;
}

bool SchemaHelper::HoldsRows(const std::wstring& name) {
    Connection connection(manager_.Handle());
    Statement statement;
    // The name is looked up first, so no SELECT runs on a name with no table or view.
    return ObjectTypeAt(name).has_value() &&
           connection.QueryHasRow(L"SELECT 1 FROM " + name + L" LIMIT 1", statement);
}

bool SchemaHelper::Rebuild(bool force, bool& changed) {
    bool mustCreate = force;
    if (versioned_) {
        // For a versioned helper, the table is made only when the versioned name is missing; force
        // plays no part.
        mustCreate = !Connection(manager_.Handle()).TableExists(StoredName());
        manager_.AddVersionedName(descriptor_.name);
    }
    if (!mustCreate && CheckColumns()) {
        return true;
    }
    // The rows of the table as it was are gone from what is read from now on: dropped with
    // it, or left behind under the plain name while an empty copy takes its place.
    if (HoldsRows(StoredName()) || (versioned_ && HoldsRows(descriptor_.name))) {
        manager_.NoteRowsLost(descriptor_.name);
    }
    // The results of dropping and creating are not tested; CheckColumns decides whether the table
    // now stands as defined.
    DropTable();
    CreateTable();
    if (!CheckColumns()) {
        return false;
    }
    if (!versioned_) {
        changed = true;
    }
    return true;
}

bool SchemaHelper::UpgradeTable() {
    bool needsCheck = true;
    bool changed = false;
    bool rebuild = false;
    if (!CreateIfMissing(needsCheck, changed)) {
        return false;
    }
    if (needsCheck) {
        SchemaVersionTable& versions = manager_.VersionTable();
        int required = 0;
        const int stored = versions.GetVersion(descriptor_.name, &required);
        // Example: stored 2 with required 3 upgrades in place. Required 3 with stored 3 and a
        // compatible version of 4 switches the helper to its versioned name and rebuilds there.
        if (required > stored) {
            changed = true;
            if (!Upgrade(needsCheck, changed, rebuild)) {
                return false;
            }
            if (needsCheck && !Rebuild(rebuild, changed)) {
                return false;
            }
        } else {
            if (required < versions.GetCompatibleVersion(descriptor_.name)) {
                rebuild = true;
                versioned_ = true;
            }
            if (!Rebuild(rebuild, changed)) {
                return false;
            }
        }
    }
    // The version is written only when the table was made, upgraded or rebuilt unversioned.
    if (changed) {
        return manager_.VersionTable().SetVersion(descriptor_.name);
    }
    return true;
}

SchemaManager::SchemaManager(const TableDescriptor* tables, sqlite3* db, bool ownsHandle,
                             const wchar_t* versionTableName)
    : tables_(tables),
      versionTable_(std::make_unique<SchemaVersionTable>(
          tables, db, ownsHandle, versionTableName != nullptr ? versionTableName : L"")) {
    versionTable_->Load();
    for (const TableDescriptor* d = tables; d != nullptr && d->name != nullptr; ++d) {
        // The descriptors end at a null name or a null holder; a helper whose factory fails is
        // left out.
        if (d->holder == nullptr) {
            break;
        }
        SchemaHelper* helper = nullptr;
        if (d->holder->factory != nullptr && d->holder->factory(d, this, &helper) == S_OK &&
            helper != nullptr) {
            helpers_.emplace_back(helper);
        }
    }
}

SchemaManager::~SchemaManager() {
    // Helpers go before the version table, whose handle their calls use.
    helpers_.clear();
    versionedNames_.clear();
    versionTable_.reset();
}

bool SchemaManager::UpgradeAll() {
    for (const auto& helper : helpers_) {
        if (!helper->UpgradeTable()) {
            return false;
        }
    }
    return true;
}

bool SchemaManager::ColumnsFit() {
    for (const auto& helper : helpers_) {
        const bool wasVersioned = helper->IsVersioned();
        // Each table may fit under its plain name or, failing that, under its versioned one; the
        // helper's own setting is put back either way.
        helper->SetVersioned(false);
        bool fits = helper->CheckColumns();
        if (!fits) {
            helper->SetVersioned(true);
            fits = helper->CheckColumns();
        }
        helper->SetVersioned(wasVersioned);
        if (!fits) {
            return false;
        }
    }
    return true;
}

sqlite3* SchemaManager::Handle() const {
    return versionTable_->Handle();
}

}  // namespace storage
