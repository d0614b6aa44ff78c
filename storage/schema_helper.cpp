#include "storage/schema_helper.h"

#include <cwctype>
#include <new>
#include <string_view>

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
    for (wchar_t& c : folded) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return folded;
}

}  // namespace

bool SameColumnType(const std::wstring& stored, const std::wstring& defined) {
    return AffinityOf(stored) == AffinityOf(defined);
}

HRESULT SchemaHelper::Create(const TableDescriptor* descriptor, SchemaManager* manager,
                             SchemaHelper** helper) {
    *helper = nullptr;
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
        if (it == stored.end() || !SameColumnType(it->second, c->type)) {
            return false;
        }
    }
    return true;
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
        if (!Exec(std::wstring(L"ALTER TABLE ") + descriptor_.name + L" ADD " + c->name + L" " +
                  c->type)) {
            return false;
        }
    }
    return true;
}

bool SchemaHelper::DropTable() {
    return Exec(L"DROP TABLE " + StoredName());
}

bool SchemaHelper::CreateIfMissing(bool& needsCheck, bool& changed) {
    if (Connection(manager_.Handle()).TableExists(descriptor_.name)) {
        return true;
    }
    if (!CreateTable() || !CheckColumns()) {
        return false;
    }
    needsCheck = false;
    changed = true;
    return true;
}

bool SchemaHelper::Upgrade(bool& needsCheck, bool& /*changed*/, bool& rebuild) {
    needsCheck = true;
    rebuild = !AddMissingColumns();
    return true;
}

bool SchemaHelper::HoldsRows(const std::wstring& name) {
    Connection connection(manager_.Handle());
    Statement statement;
    return connection.TableExists(name) &&
           connection.QueryHasRow(L"SELECT 1 FROM " + name + L" LIMIT 1", statement);
}

bool SchemaHelper::Rebuild(bool force, bool& changed) {
    bool mustCreate = force;
    if (versioned_) {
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
