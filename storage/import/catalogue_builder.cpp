#include "storage/import/catalogue_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "platform/win32.h"
#include "storage/import/unzip_file.h"
#include "utility/text.h"

namespace storage {
namespace {

// The builder's tables: the catalogue tables with the builder's column order.
const BuilderColumnDef kSoftallCategory[] = {
    {L"softall_category_id", L"INT", true, true},
    {L"softall_category_name", L"NVARCHAR", false, false},
    {L"softall_category_parent", L"INT", false, false},
    {L"softall_category_order", L"INT", false, false},
    {L"softall_software_num", L"INT", false, false},
    {nullptr, nullptr, false, false},
};
const BuilderColumnDef kSoftware[] = {
    {L"software_id", L"INT", true, true},
    {L"software_name", L"NVARCHAR", false, false},
    {L"software_language", L"INT", false, false},
    {L"software_flag", L"INT", false, false},
    {L"software_category_id", L"INT", false, false},
    {L"software_panel", L"NVARCHAR", false, false},
    {L"software_updateto", L"INT", false, false},
    {L"software_getversion_type", L"NVARCHAR", false, false},
    {L"software_getversion_path", L"NVARCHAR", false, false},
    {L"software_getversion_key", L"NVARCHAR", false, false},
    {L"software_getversion_extract", L"NVARCHAR", false, false},
    {L"software_getversion_format", L"NVARCHAR", false, false},
    {L"software_getversion_verb", L"NVARCHAR", false, false},
    {L"software_base_edition", L"NVARCHAR", false, false},
    {L"software_summary", L"TEXT", false, false},
    {L"software_helpstring", L"NVARCHAR", false, false},
    {L"software_score", L"DOUBLE", false, false},
    {L"software_praise", L"INT", false, false},
    {L"software_medium", L"INT", false, false},
    {L"software_criticize", L"INT", false, false},
    {L"software_logourl", L"NVARCHAR", false, false},
    {L"software_priority", L"INT", false, false},
    {nullptr, nullptr, false, false},
};
const BuilderColumnDef kMustinstallCategory[] = {
    {L"mustinst_category_id", L"INT", true, true},
    {L"mustinst_category_name", L"NVARCHAR", false, false},
    {L"mustinst_category_parent", L"INT", false, false},
    {L"mustinst_category_order", L"INT", false, false},
    {nullptr, nullptr, false, false},
};
const BuilderColumnDef kMustinstallCategorySoftware[] = {
    {L"softcateg_id", L"INT", true, true},
    {L"softcateg_category_id", L"INT", false, false},
    {L"softcateg_software_id", L"INT", false, false},
    {L"softcateg_software_order", L"INT", false, false},
    {nullptr, nullptr, false, false},
};
const BuilderColumnDef kSoftwareExpression[] = {
    {L"softexp_id", L"INT", true, true},
    {L"softexp_type", L"NVARCHAR", false, false},
    {L"softexp_path", L"NVARCHAR", false, false},
    {L"softexp_key", L"NVARCHAR", false, false},
    {L"softexp_extract", L"NVARCHAR", false, false},
    {L"softexp_format", L"NVARCHAR", false, false},
    {L"softexp_verb", L"NVARCHAR", false, false},
    {L"softexp_operation", L"NVARCHAR", false, false},
    {L"softexp_value", L"NVARCHAR", false, false},
    {L"softexp_group", L"INT", false, false},
    {L"softexp_software_id", L"INT", false, false},
    {nullptr, nullptr, false, false},
};
const BuilderColumnDef kSoftwareVersions[] = {
    {L"softver_id", L"INT", true, true},
    {L"softver_software_id", L"INT", false, false},
    {L"softver_name", L"NVARCHAR", false, false},
    {L"softver_introduce", L"NVARCHAR", false, false},
    {L"softver_revision", L"NVARCHAR", false, false},
    {L"softver_version", L"NVARCHAR", false, false},
    {L"softver_preverid", L"INT", false, false},
    {L"softver_porperty", L"INT", false, false},
    {L"softver_systems", L"INT", false, false},
    {L"softver_filecid", L"NVARCHAR", false, false},
    {L"softver_filesize", L"BIGINT", false, false},
    {L"softver_downloadtimes", L"INT", false, false},
    {L"softver_downloadurl", L"NVARCHAR", false, false},
    {L"softver_updatetime", L"NVARCHAR", false, false},
    {L"softver_normalinstallcmd", L"NVARCHAR", false, false},
    {L"softver_slientinstallcmd", L"NVARCHAR", false, false},
    {nullptr, nullptr, false, false},
};
const BuilderColumnDef kSoftverExpression[] = {
    {L"softverexp_id", L"INT", true, true},
    {L"softverexp_softverid", L"INT", false, false},
    {L"softverexp_type", L"NVARCHAR", false, false},
    {L"softverexp_path", L"NVARCHAR", false, false},
    {L"softverexp_key", L"NVARCHAR", false, false},
    {L"softverexp_extract", L"NVARCHAR", false, false},
    {L"softverexp_format", L"NVARCHAR", false, false},
    {L"softverexp_verb", L"NVARCHAR", false, false},
    {L"softverexp_operation", L"NVARCHAR", false, false},
    {L"softverexp_value", L"NVARCHAR", false, false},
    {L"softverexp_group", L"INT", false, false},
    {L"softverexp_flag", L"INT", false, false},
    {nullptr, nullptr, false, false},
};
const BuilderColumnDef kDbVersion[] = {
    {L"db_index", L"INT", true, true},
    {L"db_version", L"INT", false, false},
    {L"dbdata_version", L"INT", false, false},
    {nullptr, nullptr, false, false},
};

struct BuilderTable {
    const wchar_t* name;
    const BuilderColumnDef* columns;
};
const BuilderTable kBuilderTables[] = {
    {L"softall_category", kSoftallCategory},
    {L"software", kSoftware},
    {L"mustinstall_category", kMustinstallCategory},
    {L"mustinstall_category_software", kMustinstallCategorySoftware},
    {L"software_expression", kSoftwareExpression},
    {L"software_versions", kSoftwareVersions},
    {L"softver_expression", kSoftverExpression},
    {L"db_version", kDbVersion},
};

std::size_t ColumnCount(const BuilderColumnDef* columns) {
    std::size_t n = 0;
    while (columns[n].name != nullptr) {
        ++n;
    }
    return n;
}

bool IsTextColumn(const BuilderColumnDef& column) {
    return std::wcscmp(column.type, L"NVARCHAR") == 0 || std::wcscmp(column.type, L"TEXT") == 0;
}

// Records end with "$$$" (text after the last one is not a record); fields are separated by
// a tab.
std::vector<std::vector<std::wstring>> SplitRecords(const std::wstring& text) {
    std::vector<std::vector<std::wstring>> records;
    std::size_t start = 0;
    for (std::size_t end = text.find(L"$$$"); end != std::wstring::npos;
         end = text.find(L"$$$", start)) {
        std::vector<std::wstring> fields;
        std::size_t from = start;
        for (std::size_t tab = text.find(L'\t', from); tab != std::wstring::npos && tab < end;
             tab = text.find(L'\t', from)) {
            fields.emplace_back(text, from, tab - from);
            from = tab + 1;
        }
        fields.emplace_back(text, from, end - from);
        records.push_back(std::move(fields));
        start = end + 3;
    }
    return records;
}

// The score as the export stores it: at most 12 significant digits.
double StoredScore(double score) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.12g", score);
    return std::strtod(text, nullptr);
}

// Columns [first, first + count) of `columns` from fields starting at `field`: text as it
// stands, numbers only when not empty. False when a field is missing or a number is empty.
bool TakeColumns(const BuilderColumnDef* columns, std::size_t first, std::size_t count,
                 const std::vector<std::wstring>& fields, std::size_t field,
                 std::vector<std::wstring>& row) {
    for (std::size_t i = 0; i < count; ++i, ++field) {
        if (field >= fields.size()) {
            return false;
        }
        if (!IsTextColumn(columns[first + i]) && fields[field].empty()) {
            return false;
        }
        row.push_back(fields[field]);
    }
    return true;
}

// A flag field of "0" leaves the record out; a missing one keeps it.
bool FlagKeeps(const std::vector<std::wstring>& fields, std::size_t field) {
    return field >= fields.size() || fields[field] != L"0";
}

std::wstring CountText(const std::wstring& field) {
    return field.empty() ? L"0" : field;
}

class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

std::wstring ExceptionText(const CppSQLite3Exception& e) {
    std::wstring text = L"SQLite error " + std::to_wstring(e.ErrorCode());
    if (e.ErrorMessage() != nullptr) {
        text += L": ";
        text += e.ErrorMessage();
    }
    return text;
}

}  // namespace

double CatalogueScore(int praise, int medium, int criticize) {
    const double x = ((praise - criticize) * 5.0 / (medium + criticize + praise + 1) + 5.0) * 10.0;
    int n = static_cast<int>(x);
    if (x - n >= 0.5) {
        ++n;
    }
    return n * 0.1;
}

// ---------------------------------------------------------------------------------------
// BuilderDatabase

bool BuilderDatabase::Open(const std::wstring& path) {
    path_ = path;
    const bool existed = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    db_.Open(path.c_str());
    open_ = true;
    CopyFileW(path.c_str(), (path + L"_bak").c_str(), FALSE);
    return existed;
}

int BuilderDatabase::SetKey(const std::string& key) {
    return db_.SetKey(key.data(), static_cast<int>(key.size()));
}

void BuilderDatabase::Begin() {
    if (open_) {
        db_.ExecDML(L"begin transaction;");
        inTransaction_ = true;
    }
}

void BuilderDatabase::Commit() {
    if (open_) {
        db_.ExecDML(L"commit transaction;");
        inTransaction_ = false;
    }
}

void BuilderDatabase::Rollback() noexcept {
    if (open_ && inTransaction_) {
        try {
            db_.ExecDML(L"rollback transaction;");
        } catch (const CppSQLite3Exception&) {
        }
        inTransaction_ = false;
    }
}

void BuilderDatabase::Close() noexcept {
    Rollback();
    if (open_) {
        try {
            db_.Close();
        } catch (const CppSQLite3Exception&) {
        }
        open_ = false;
    }
}

// ---------------------------------------------------------------------------------------
// CCatalogueDbBuilder

CCatalogueDbBuilder::CCatalogueDbBuilder(std::wstring dataDir, std::string key)
    : dataDir_(std::move(dataDir)), key_(std::move(key)) {}

CCatalogueDbBuilder::~CCatalogueDbBuilder() {
    db_.Close();
}

void CCatalogueDbBuilder::Fail(const std::wstring& what) {
    if (error_.empty()) {
        error_ = what;
    }
    db_.Rollback();
    RestorePrevious();
    ready_ = 0;
}

void CCatalogueDbBuilder::RestorePrevious() noexcept {
    if (!db_.IsOpen()) {
        return;
    }
    db_.Close();
    const std::wstring backup = cataloguePath_ + L"_bak";
    if (hadPrevious_) {
        CopyFileW(backup.c_str(), cataloguePath_.c_str(), FALSE);
    } else {
        DeleteFileW(cataloguePath_.c_str());
    }
}

int CCatalogueDbBuilder::Open(const wchar_t* zipPath, int version) {
    zipPath_ = zipPath != nullptr ? zipPath : L"";
    wchar_t path[MAX_PATH] = {};
    PathCombineW(path, dataDir_.c_str(), L"Software.dat");
    cataloguePath_ = path;
    version_ = version;
    try {
        hadPrevious_ = db_.Open(cataloguePath_);
        for (const BuilderTable& table : kBuilderTables) {
            tables_[table.name] = table.columns;
        }
        db_.SetKey(key_);
        CreateTables();
        ready_ = CheckVersion();
    } catch (const CppSQLite3Exception& e) {
        Fail(L"cannot open the catalogue " + cataloguePath_ + L": " + ExceptionText(e));
    }
    return ready_;
}

void CCatalogueDbBuilder::CreateTables() {
    for (const auto& [name, columns] : tables_) {
        std::wstring sql = L"create table if not exists " + name + L"(";
        for (const BuilderColumnDef* column = columns; column->name != nullptr; ++column) {
            sql += column->name;
            sql += L" ";
            sql += column->type;
            sql += L" ";
            sql += column->primaryKey ? L"primary key" : L"";
            sql += column->unique ? L" unique" : L"";
            sql += column[1].name != nullptr ? L"," : L")";
        }
        // Compiled, not run through ExecDML, so a text that fails to prepare is an error.
        SQLiteStatement statement = db_.Db().CompileStatement(sql.c_str());
        statement.ExecDML();
    }
}

int CCatalogueDbBuilder::CheckVersion() {
    SQLiteDB& db = db_.Db();
    if (db.ExecScalar(L"select count(*) from sqlite_master where type='table' and "
                      L"name='db_version'") == 0) {
        return 1;
    }
    SQLiteQuery query = db.ExecQuery(L"select dbdata_version from db_version");
    if (query.Eof()) {
        query.Finalize();
        SQLiteStatement insert = db.CompileStatement(
            L"INSERT OR REPLACE INTO db_version (db_index, db_version, dbdata_version) VALUES "
            L"(1, 0, ?1)");
        insert.Bind(1, version_);
        insert.ExecDML();
        return 1;
    }
    const int stored = _wtoi(query.FieldValue(L"dbdata_version").c_str());
    query.Finalize();
    const bool older = stored >= 1 ? stored < version_ : std::abs(stored) < std::abs(version_);
    if (!older) {
        return 0;
    }
    SQLiteStatement update = db.CompileStatement(L"UPDATE db_version SET dbdata_version = ?1");
    update.Bind(1, version_);
    update.ExecDML();
    return 1;
}

void CCatalogueDbBuilder::ImportDirectory() {
    if (ready_ == 0 || Failed()) {
        return;
    }
    wchar_t folder[MAX_PATH] = {};
    const std::wstring relative = L"..\\" + std::to_wstring(GetTickCount());
    PathCombineW(folder, zipPath_.c_str(), relative.c_str());
    if (!CreateDirectoryW(folder, nullptr)) {
        Fail(std::wstring(L"cannot create the work folder ") + folder);
        return;
    }
    if (!UnzipFile(zipPath_.c_str(), folder)) {
        Fail(L"cannot unpack " + zipPath_);
        return;
    }
    workFolder_ = folder;

    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = workFolder_ + L"\\*.txt";
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (found.cFileName[0] != L'.') {
                names.emplace_back(found.cFileName);
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    for (const std::wstring& name : names) {
        try {
            ImportFile(name);
        } catch (const CppSQLite3Exception& e) {
            Fail(L"import of " + name + L" failed: " + ExceptionText(e));
            return;
        }
    }
}

void CCatalogueDbBuilder::ImportFile(const std::wstring& name) {
    struct Dispatch {
        const wchar_t* name;
        const wchar_t* table;
    };
    static const Dispatch kFiles[] = {
        {L"insert_software.txt", L"software"},
        {L"insert_all_software.txt", L"software"},
        {L"insert_softall_category.txt", L"softall_category"},
        {L"insert_all_softall_category.txt", L"softall_category"},
        {L"insert_mustinstall_category.txt", L"mustinstall_category"},
        {L"insert_all_mustinstall_category.txt", L"mustinstall_category"},
        {L"insert_mustinstall.txt", L"mustinstall_category_software"},
        {L"insert_all_mustinstall.txt", L"mustinstall_category_software"},
        {L"insert_software_expression.txt", L"software_expression"},
        {L"insert_all_software_expression.txt", L"software_expression"},
        {L"insert_software_version.txt", L"software_versions"},
        {L"insert_all_software_version.txt", L"software_versions"},
        {L"insert_software_version_expression.txt", L"softver_expression"},
        {L"insert_all_software_version_expression.txt", L"softver_expression"},
    };
    if (ready_ == 0) {
        return;
    }
    if (name == L"update_frequecny_software.txt") {
        ImportRatings(name);
        return;
    }
    for (const Dispatch& file : kFiles) {
        if (name == file.name) {
            ImportTable(name, file.table);
            return;
        }
    }
}

bool CCatalogueDbBuilder::ReadText(const std::wstring& fileName, std::wstring& text) const {
    const std::wstring path = workFolder_ + L"\\" + fileName;
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD size = GetFileSize(file.get(), nullptr);
    if (size == 0 || size == INVALID_FILE_SIZE) {
        return false;
    }
    std::string bytes(size, '\0');
    DWORD read = 0;
    if (!ReadFile(file.get(), bytes.data(), size, &read, nullptr) || read != size) {
        return false;
    }
    zu::text::utf8_to_utf16(bytes.data(), bytes.size(), text);
    return true;
}

void CCatalogueDbBuilder::ImportTable(const std::wstring& fileName, const wchar_t* table) {
    std::wstring text;
    if (!ReadText(fileName, text)) {
        return;
    }
    const BuilderColumnDef* columns = tables_.at(table);
    const std::size_t count = ColumnCount(columns);
    const bool software = std::wcscmp(table, L"software") == 0;
    const bool complete = fileName == L"insert_all_software.txt";
    const bool category = std::wcscmp(table, L"softall_category") == 0;

    std::vector<Row> rows;
    for (const std::vector<std::wstring>& fields : SplitRecords(text)) {
        Row row;
        if (software) {
            // 16 columns, then ratings (zero or counted), the logo URL, the priority, the flag.
            if (!TakeColumns(columns, 0, 16, fields, 1, row)) {
                continue;
            }
            std::size_t next = 17;
            if (complete) {
                if (fields.size() < 20) {
                    continue;
                }
                const int praise = _wtoi(fields[17].c_str());
                const int medium = _wtoi(fields[18].c_str());
                const int criticize = _wtoi(fields[19].c_str());
                wchar_t score[32];
                std::swprintf(score, 32, L"%.12g", CatalogueScore(praise, medium, criticize));
                row.insert(row.end(), {score, CountText(fields[17]), CountText(fields[18]),
                                       CountText(fields[19])});
                next = 24;
            } else {
                row.insert(row.end(), {L"0", L"0", L"0", L"0"});
            }
            if (!TakeColumns(columns, 20, 2, fields, next, row) || !FlagKeeps(fields, next + 2)) {
                continue;
            }
        } else if (category) {
            // id, name, parent, order, the flag, then the software count.
            if (!TakeColumns(columns, 0, 4, fields, 1, row) || fields.size() < 6) {
                continue;
            }
            if (fields.size() == 6 && !fields[5].empty()) {
                row.push_back(L"0");
            } else if (fields[5] == L"0" || fields.size() < 7 || fields[6].empty()) {
                continue;
            } else {
                row.push_back(fields[6]);
            }
        } else {
            if (!TakeColumns(columns, 0, count, fields, 1, row) || !FlagKeeps(fields, count + 1)) {
                continue;
            }
        }
        rows.push_back(std::move(row));
    }
    RunInsert(table, rows);
}

void CCatalogueDbBuilder::RunInsert(const wchar_t* table, const std::vector<Row>& rows) {
    const BuilderColumnDef* columns = tables_.at(table);
    const std::size_t count = ColumnCount(columns);
    std::wstring sql = std::wstring(L"INSERT OR REPLACE INTO ") + table + L" (";
    std::wstring values;
    for (std::size_t i = 0; i < count; ++i) {
        sql += (i > 0 ? L"," : L"") + std::wstring(columns[i].name);
        values += (i > 0 ? L",?" : L"?") + std::to_wstring(i + 1);
    }
    sql += L") VALUES(" + values + L")";

    db_.Begin();
    SQLiteStatement insert = db_.Db().CompileStatement(sql.c_str());
    for (const Row& row : rows) {
        // Every value is bound: text as the catalogue statements store it, numbers converted.
        for (std::size_t i = 0; i < count; ++i) {
            const int param = static_cast<int>(i) + 1;
            const BuilderColumnDef& column = columns[i];
            if (IsTextColumn(column)) {
                insert.BindStoredText(param, row[i]);
            } else if (std::wcscmp(column.type, L"DOUBLE") == 0) {
                insert.Bind(param, StoredScore(_wtof(row[i].c_str())));
            } else if (std::wcscmp(column.type, L"BIGINT") == 0) {
                insert.BindInt64(param, _wtoi64(row[i].c_str()));
            } else {
                insert.Bind(param, _wtoi(row[i].c_str()));
            }
        }
        insert.ExecDML();
    }
    insert.Finalize();
    db_.Commit();
}

void CCatalogueDbBuilder::ImportRatings(const std::wstring& fileName) {
    std::wstring text;
    if (!ReadText(fileName, text)) {
        return;
    }
    db_.Begin();
    SQLiteStatement update = db_.Db().CompileStatement(
        L"update software set software_praise = ?1, software_medium = ?2,software_criticize = "
        L"?3, software_score = ?4 where software_id = ?5");
    for (const std::vector<std::wstring>& fields : SplitRecords(text)) {
        // First field, id, praise, medium, criticize, the unused score field.
        if (fields.size() < 6 || fields[1].empty() || fields[2].empty() || fields[3].empty() ||
            fields[4].empty()) {
            continue;
        }
        const int praise = _wtoi(fields[2].c_str());
        const int medium = _wtoi(fields[3].c_str());
        const int criticize = _wtoi(fields[4].c_str());
        update.Bind(1, praise);
        update.Bind(2, medium);
        update.Bind(3, criticize);
        update.Bind(4, StoredScore(CatalogueScore(praise, medium, criticize)));
        update.Bind(5, _wtoi(fields[1].c_str()));
        update.ExecDML();
    }
    update.Finalize();
    db_.Commit();
}

void CCatalogueDbBuilder::DeleteImportedFiles() {
    if (workFolder_.empty()) {
        return;
    }
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = workFolder_ + L"\\*.txt";
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    std::vector<std::wstring> names;
    do {
        names.emplace_back(found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::wstring& name : names) {
        DeleteFileW((workFolder_ + L"\\" + name).c_str());
    }
}

CatalogueBuildSummary CCatalogueDbBuilder::Summarize() {
    CatalogueBuildSummary summary;
    if (!db_.IsOpen()) {
        return summary;
    }
    try {
        SQLiteDB& db = db_.Db();
        summary.categories = db.ExecScalar(L"select count(*) from softall_category");
        summary.programs = db.ExecScalar(L"select count(*) from software");
        summary.versions = db.ExecScalar(L"select count(*) from software_versions");
        summary.dataVersion = db.ExecScalar(L"select dbdata_version from db_version");
    } catch (const CppSQLite3Exception&) {
    }
    return summary;
}

void CCatalogueDbBuilder::Close() {
    db_.Close();
    tables_.clear();
    zipPath_.clear();
    cataloguePath_.clear();
    workFolder_.clear();
}

int RunCatalogueBuild(const std::wstring& dataDir, const std::string& key,
                      const std::wstring& zipPath, int version, std::wstring& message) {
    CCatalogueDbBuilder builder(dataDir, key);
    const int ready = builder.Open(zipPath.c_str(), version);
    builder.ImportDirectory();
    builder.DeleteImportedFiles();
    int result = 0;
    if (builder.Failed()) {
        message =
            L"Catalogue build failed: " + builder.Error() + L"; the previous catalogue is kept.";
        result = 1;
    } else {
        const CatalogueBuildSummary summary = builder.Summarize();
        const std::wstring counts = std::to_wstring(summary.categories) + L" categories, " +
                                    std::to_wstring(summary.programs) + L" programs, " +
                                    std::to_wstring(summary.versions) + L" versions";
        if (ready != 0) {
            message = L"Catalogue built: " + counts + L" (data version " +
                      std::to_wstring(summary.dataVersion) + L").";
        } else {
            message = L"Catalogue not rebuilt: its data version " +
                      std::to_wstring(summary.dataVersion) + L" is not older than " +
                      std::to_wstring(version) + L"; it holds " + counts + L".";
        }
    }
    builder.Close();
    return result;
}

}  // namespace storage
