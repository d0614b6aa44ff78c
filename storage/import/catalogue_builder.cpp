/*
 * Builds the catalogue database in steps that run in order: Open, ImportDirectory,
 * DeleteImportedFiles, Finish and Close. Open takes the build lock, reads any existing catalogue
 * whole and sets ready_ when a rebuild is due; it then writes a '_new' file beside it, seeded with
 * a copy of the old data when that data is readable and fits, and creates the tables from the
 * column lists below. ImportDirectory unpacks the zip into a work folder and loads each known text
 * file in one transaction per file. Finish stamps the data version, flushes the file, keeps a
 * backup or damaged copy, removes old journals and renames the new file over the old one. Fail
 * keeps the first error, deletes the new file and sets ready_ to 0, which turns the later steps
 * into no-ops.
 */
#include "storage/import/catalogue_builder.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/damaged_file.h"
#include "storage/import/record_reader.h"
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
// 22 columns. Software records fill columns 0-15 from fields 1-16 and columns 20-21 after the
// ratings; ParseBuildRecord fills columns 16-19, the score and its three counts, itself.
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
// softver_filesize is the only BIGINT column: its field is read as a 64-bit number, every other
// number column as an int.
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
// No import file feeds this table: WriteVersion fills it, and ReadStoredVersion reads
// dbdata_version from it.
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
// Each column list ends with an entry of null name and type, where ColumnCount and CreateTables
// stop; only the first column of each list has both flags set.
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

// Counts up to the terminating entry, giving 5 for kSoftallCategory.
std::size_t ColumnCount(const BuilderColumnDef* columns) {
    std::size_t n = 0;
    while (columns[n].name != nullptr) {
        ++n;
    }
    return n;
}

// Null for a name not listed here; every table named in kFiles is listed.
const BuilderColumnDef* ColumnsOf(const wchar_t* table) {
    for (const BuilderTable& t : kBuilderTables) {
        if (std::wcscmp(t.name, table) == 0) {
            return t.columns;
        }
    }
    return nullptr;
}

// Only NVARCHAR and TEXT count as text; INT, BIGINT and DOUBLE are numbers.
bool IsTextColumn(const BuilderColumnDef& column) {
    return std::wcscmp(column.type, L"NVARCHAR") == 0 || std::wcscmp(column.type, L"TEXT") == 0;
}

// The fields of one record, separated by a tab.
std::vector<std::wstring_view> SplitFields(std::wstring_view record) {
    // Every tab ends a field, so 'a\tb\t' gives 'a', 'b' and an empty third field, and an empty
    // record gives one empty field. The views point into `record`, which must outlive them.
    std::vector<std::wstring_view> fields;
    std::size_t from = 0;
    for (std::size_t tab = record.find(L'\t'); tab != std::wstring_view::npos;
         tab = record.find(L'\t', from)) {
        fields.push_back(record.substr(from, tab - from));
        from = tab + 1;
    }
    fields.push_back(record.substr(from));
    return fields;
}

// The score as the export stores it: at most 12 significant digits.
double StoredScore(double score) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.12g", score);
    return std::strtod(text, nullptr);
}

// Whether `field` is a whole number that a column of type `type` holds.
bool IsNumberOf(const BuilderColumnDef& column, std::wstring_view field) {
    // BIGINT reads as a 64-bit number; every other number type, DOUBLE included, must read as an
    // int.
    if (std::wcscmp(column.type, L"BIGINT") == 0) {
        std::int64_t value = 0;
        return ReadRecordNumber(field, value);
    }
    int value = 0;
    return ReadRecordNumber(field, value);
}

// Columns [first, first + count) of `columns` from fields starting at `field`: text as it
// stands unless it holds a NUL, numbers only when the whole field is a number of the column. False
// when a field is missing or a number cannot be read.
bool TakeColumns(const BuilderColumnDef* columns, std::size_t first, std::size_t count,
                 const std::vector<std::wstring_view>& fields, std::size_t field,
                 std::vector<std::wstring>& row) {
    // Appends to `row` without clearing it, so successive calls build one row piece by piece;
    // `field` advances with each column.
    for (std::size_t i = 0; i < count; ++i, ++field) {
        if (field >= fields.size()) {
            return false;
        }
        // A text field is stored whole or not at all: a NUL would cut it short.
        if (IsTextColumn(columns[first + i]) ? fields[field].find(L'\0') != std::wstring_view::npos
                                             : !IsNumberOf(columns[first + i], fields[field])) {
            return false;
        }
        row.emplace_back(fields[field]);
    }
    return true;
}

enum class Flag { kKeeps, kLeavesOut, kUnreadable };

// The flag field `field`, the last of its layout: a missing or empty one keeps the record, a
// number keeps it unless it is 0; anything else, or fields after it, cannot be read.
Flag FlagOf(const std::vector<std::wstring_view>& fields, std::size_t field) {
    // For a flag at field 5: six fields with '0' there leave the record out, six fields with '1'
    // or an empty sixth field keep it, five fields keep it, and seven fields are unreadable.
    if (fields.size() > field + 1) {
        return Flag::kUnreadable;
    }
    if (field >= fields.size() || fields[field].empty()) {
        return Flag::kKeeps;
    }
    int value = 0;
    if (!ReadRecordNumber(fields[field], value)) {
        return Flag::kUnreadable;
    }
    return value == 0 ? Flag::kLeavesOut : Flag::kKeeps;
}

// Why a file is refused for its record `number` (from 1).
std::wstring UnreadableRecordText(std::size_t number) {
    // Record numbers count from 1, as the import loops count them.
    return L"its record " + std::to_wstring(number) +
           L" cannot be read (a field is missing or in excess, a number field holds no whole "
           L"number, or a text field holds a NUL)";
}

// A count field: empty is 0, else a whole number.
bool ReadCount(std::wstring_view field, int& out) {
    out = 0;
    return field.empty() || ReadRecordNumber(field, out);
}

std::wstring ExceptionText(const CppSQLite3Exception& e) {
    // Reads as 'SQLite error <code>: <message>', the message only when the exception has one.
    std::wstring text = L"SQLite error " + std::to_wstring(e.ErrorCode());
    if (e.ErrorMessage() != nullptr) {
        text += L": ";
        text += e.ErrorMessage();
    }
    return text;
}

// Copies the whole of `from` into the empty database `to` through SQLite, so a hot journal
// of `from` is rolled back first and the copy is taken under its read lock.
void CopyDatabase(SQLiteDB& from, SQLiteDB& to) {
    // Copies into `to`'s main database; a null backup means init failed, and `to` carries the
    // error.
    sqlite3_backup* backup = sqlite3_backup_init(to.Handle(), "main", from.Handle(), "main");
    if (backup == nullptr) {
        throw CppSQLite3Exception(sqlite3_errcode(to.Handle()),
                                  platform::Utf8ToWide(sqlite3_errmsg(to.Handle())).c_str());
    }
    // -1 copies every page in one step, so success is SQLITE_DONE; when both calls fail, the
    // step's error goes into the exception.
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE || finish != SQLITE_OK) {
        throw CppSQLite3Exception(step != SQLITE_DONE ? step : finish,
                                  platform::Utf8ToWide(sqlite3_errmsg(to.Handle())).c_str());
    }
}

struct Dispatch {
    const wchar_t* name;
    const wchar_t* table;
};
// Each table has a plain file and an 'all' file; only insert_all_software.txt carries rating
// counts. The ratings file maps to software so it passes the name filter in ImportDirectory, but
// ImportFile sends it to ImportRatings and ParseBuildRecord refuses it.
const Dispatch kFiles[] = {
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
    {L"update_frequecny_software.txt", L"software"},
};
constexpr wchar_t kRatingsFile[] = L"update_frequecny_software.txt";

// Where the build lock of the catalogue in `folder` lies.
std::wstring LockPath(const std::wstring& folder) {
    // Used only for the error message when the lock cannot be written.
    wchar_t path[MAX_PATH] = {};
    PathCombineW(path, folder.c_str(), kCatalogueBuildLockName);
    return path;
}

// The files of a folder that match `pattern` (a name pattern such as "*").
std::vector<std::wstring> ListFiles(const std::wstring& folder, const wchar_t* pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const std::wstring search = folder + L"\\" + pattern;
    // unique_find closes the search handle; a folder that cannot be searched, or has no match,
    // gives an empty list.
    const platform::unique_find find(FindFirstFileW(search.c_str(), &found));
    if (!find) {
        return names;
    }
    do {
        // Subfolders are left out.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.emplace_back(found.cFileName);
        }
    } while (FindNextFileW(find.get(), &found));
    return names;
}

}  // namespace

// For non-negative counts the score runs from 0.0 to 10.0 in steps of 0.1: 5 plus 5 times (praise
// - criticize) over the total plus one, rounded half up at the first decimal. With praise 2 and no
// other votes, sum is 3 and x = (10 / 3 + 5) * 10 = 83.33, rounded to 83, giving 8.3; no votes at
// all give 5.0.
double CatalogueScore(int praise, int medium, int criticize) {
    // Summed in long long, so three large int counts plus one cannot overflow; only negative
    // counts can make the sum zero or less, and that gives 0.
    const long long sum = static_cast<long long>(praise) + medium + criticize + 1;
    if (sum <= 0) {
        return 0.0;
    }
    const double x =
        ((static_cast<double>(praise) - criticize) * 5.0 / static_cast<double>(sum) + 5.0) * 10.0;
    double n = std::trunc(x);
    // trunc plus this step rounds half up, so 74.5 becomes 75.
    if (x - n >= 0.5) {
        n += 1;
    }
    return n * 0.1;
}

// Exact, case-sensitive match of the whole file name; null for a file the build does not know.
const wchar_t* BuildTableOfFile(const std::wstring& fileName) {
    for (const Dispatch& file : kFiles) {
        if (fileName == file.name) {
            return file.table;
        }
    }
    return nullptr;
}

// The first field of every layout is skipped, and columns start at field 1. `row` is left empty
// for any result but kStored.
BuildRecord ParseBuildRecord(const std::wstring& fileName, std::wstring_view record,
                             std::vector<std::wstring>& row) {
    row.clear();
    const wchar_t* table = BuildTableOfFile(fileName);
    // Ratings records have their own layout, which ParseBuildRatingRecord reads.
    if (table == nullptr || fileName == kRatingsFile) {
        return BuildRecord::kUnreadable;
    }
    const BuilderColumnDef* columns = ColumnsOf(table);
    const std::size_t count = ColumnCount(columns);
    const std::vector<std::wstring_view> fields = SplitFields(record);
    const auto unreadable = [&row] {
        row.clear();
        return BuildRecord::kUnreadable;
    };
    const auto byFlag = [&](std::size_t field) {
        switch (FlagOf(fields, field)) {
            case Flag::kKeeps:
                return BuildRecord::kStored;
            case Flag::kLeavesOut:
                row.clear();
                return BuildRecord::kLeftOut;
            case Flag::kUnreadable:
                break;
        }
        return unreadable();
    };
    if (std::wcscmp(table, L"software") == 0) {
        // 16 columns, then ratings (zero or counted), the logo URL, the priority, the flag.
        if (!TakeColumns(columns, 0, 16, fields, 1, row)) {
            return unreadable();
        }
        std::size_t next = 17;
        // Only this file carries praise, medium and criticize, at fields 17-19. The score is
        // computed from them, fields 20-23 are skipped, and the logo URL and priority follow at
        // 24-25 with the flag at 26. Other software files store 0 for all four values, read the
        // logo URL and priority at 17-18 and the flag at 19.
        if (fileName == L"insert_all_software.txt") {
            if (fields.size() < 20) {
                return unreadable();
            }
            int praise = 0, medium = 0, criticize = 0;
            if (!ReadCount(fields[17], praise) || !ReadCount(fields[18], medium) ||
                !ReadCount(fields[19], criticize)) {
                return unreadable();
            }
            wchar_t score[32];
            // Written as text because the row holds text; ImportTable converts it back for the
            // DOUBLE column.
            std::swprintf(score, 32, L"%.12g", CatalogueScore(praise, medium, criticize));
            row.insert(row.end(), {score, std::to_wstring(praise), std::to_wstring(medium),
                                   std::to_wstring(criticize)});
            next = 24;
        } else {
            row.insert(row.end(), {L"0", L"0", L"0", L"0"});
        }
        if (!TakeColumns(columns, 20, 2, fields, next, row)) {
            return unreadable();
        }
        return byFlag(next + 2);
    }
    if (std::wcscmp(table, L"softall_category") == 0) {
        // id, name, parent, order, the flag, then the software count.
        int flag = 0;
        // Six or seven fields: id, name, parent and order at 1-4, the flag at 5 and the software
        // count at 6.
        if (!TakeColumns(columns, 0, 4, fields, 1, row) || fields.size() < 6 || fields.size() > 7 ||
            (!fields[5].empty() && !ReadRecordNumber(fields[5], flag))) {
            return unreadable();
        }
        // With six fields and a flag present, the record is stored with a software count of 0,
        // whatever the flag's value.
        if (fields.size() == 6 && !fields[5].empty()) {
            row.emplace_back(L"0");
            return BuildRecord::kStored;
        }
        // Seven fields with a flag of 0 leave the category out.
        if (!fields[5].empty() && flag == 0) {
            row.clear();
            return BuildRecord::kLeftOut;
        }
        // Otherwise the seventh field must hold the software count; six fields with an empty flag
        // are unreadable.
        if (fields.size() < 7 || !TakeColumns(columns, 4, 1, fields, 6, row)) {
            return unreadable();
        }
        return BuildRecord::kStored;
    }
    // The other tables take all their columns from field 1 on and an optional flag after them:
    // mustinstall_category has four columns at fields 1-4 and its flag at 5.
    if (!TakeColumns(columns, 0, count, fields, 1, row)) {
        return unreadable();
    }
    return byFlag(count + 1);
}

// Takes six to nine fields. Fields 1-4 must be whole numbers; the first field and those after
// field 4 are not checked.
bool ParseBuildRatingRecord(std::wstring_view record, int& id, int& praise, int& medium,
                            int& criticize) {
    // First field, id, praise, medium, criticize, the unused score field.
    // Three more fields end the layout.
    const std::vector<std::wstring_view> fields = SplitFields(record);
    return fields.size() >= 6 && fields.size() <= 9 && ReadRecordNumber(fields[1], id) &&
           ReadRecordNumber(fields[2], praise) && ReadRecordNumber(fields[3], medium) &&
           ReadRecordNumber(fields[4], criticize);
}

// BuilderDatabase

void BuilderDatabase::Open(const std::wstring& path) {
    path_ = path;
    db_.Open(path.c_str());
    // Set only after db_.Open returns, so a failed open leaves Begin, Commit and Close doing
    // nothing.
    open_ = true;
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
        // Cleared only after the commit succeeds; a commit that throws leaves the flag set, so
        // Rollback still tries.
        db_.ExecDML(L"commit transaction;");
        inTransaction_ = false;
    }
}

// Errors are swallowed so it can run from Close and the cleanup paths; the flag is cleared either
// way.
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
    // An open transaction is rolled back before the close.
    Rollback();
    if (open_) {
        try {
            db_.Close();
        } catch (const CppSQLite3Exception&) {
        }
        open_ = false;
    }
}

// CCatalogueDbBuilder

CCatalogueDbBuilder::CCatalogueDbBuilder(std::wstring dataDir, std::string key,
                                         CatalogueBuildOptions options)
    : dataDir_(std::move(dataDir)), key_(std::move(key)), options_(options) {}

CCatalogueDbBuilder::~CCatalogueDbBuilder() {
    Close();
}

// Only the first error is kept as the reason. Each call still deletes the new file and zeroes
// ready_, so the steps that follow skip their work.
void CCatalogueDbBuilder::Fail(const std::wstring& what) {
    if (error_.empty()) {
        error_ = what;
    }
    DropNewFile();
    ready_ = 0;
}

void CCatalogueDbBuilder::DropNewFile() noexcept {
    // Closed first, so the file is no longer held open when it is deleted.
    db_.Close();
    // Once finished_ is set, the new file has already been renamed into the catalogue's place.
    if (!newPath_.empty() && !finished_) {
        DeleteFileW(newPath_.c_str());
        DeleteFileW((newPath_ + L"-journal").c_str());
    }
}

void CCatalogueDbBuilder::ReleaseLock() noexcept {
    lock_.Release();
}

int CCatalogueDbBuilder::Open(const wchar_t* zipPath, int version) {
    // A null zip path is kept as an empty one.
    zipPath_ = zipPath != nullptr ? zipPath : L"";
    wchar_t path[MAX_PATH] = {};
    PathCombineW(path, dataDir_.c_str(), L"Software.dat");
    cataloguePath_ = path;
    newPath_ = cataloguePath_ + L"_new";
    version_ = version;
    // tables_ maps each table name to its column list for CreateTables and ImportTable.
    for (const BuilderTable& table : kBuilderTables) {
        tables_[table.name] = table.columns;
    }

    // One build of a catalogue at a time: the lock file beside it.
    const DWORD wait = lock_.Acquire(dataDir_, options_.lockWaitMs);
    if (wait != WAIT_OBJECT_0) {
        // Read at once, before any other call can overwrite the error.
        const DWORD lockError = GetLastError();
        // Cleared so that Fail does not delete the '_new' file of the build that holds the lock.
        newPath_.clear();
        Fail(wait == WAIT_TIMEOUT ? L"another catalogue build is still running"
                                  : L"cannot write the catalogue build lock " + LockPath(dataDir_) +
                                        L" (error " + std::to_wstring(lockError) + L")");
        return ready_;
    }
    // A build killed before its rename left its new file behind; it is of no use.
    DeleteFileW(newPath_.c_str());
    DeleteFileW((newPath_ + L"-journal").c_str());

    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    // True for anything at that path, whether it is a file or not.
    hadPrevious_ = GetFileAttributesExW(cataloguePath_.c_str(), GetFileExInfoStandard, &attributes);
    // Whatever is no file at that name (a folder, a pipe, ...) is moved aside like a damaged
    // file.
    notAFile_ = hadPrevious_ && (attributes.dwFileAttributes &
                                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0;
    if (notAFile_) {
        damaged_ = true;
    }
    try {
        if (hadPrevious_ && !notAFile_) {
            // Opening and reading the old file rolls back a hot journal it may have; nothing
            // else of it is changed.
            db_.Open(cataloguePath_);
            db_.Db().SetBusyTimeout(static_cast<int>(options_.busyWaitMs));
            db_.SetKey(key_);
            try {
                // The whole file is read first: a catalogue damaged anywhere is rebuilt,
                // whatever its version says.
                bool built = false;
                // The 64-bit size from its two halves: high 1 and low 0 give 4294967296 bytes.
                const std::uint64_t size = static_cast<std::uint64_t>(attributes.nFileSizeHigh)
                                               << 32 |
                                           attributes.nFileSizeLow;
                // built reports whether the file holds a built catalogue. Any result but SQLITE_OK
                // is raised as an exception, so the damaged-file test below sees it.
                const int checked = CheckCatalogueFile(db_.Db().Handle(), size, built);
                if (checked != SQLITE_OK) {
                    throw CppSQLite3Exception(
                        checked, platform::Utf8ToWide(sqlite3_errstr(checked)).c_str());
                }
                // A file without the catalogue's tables is built whatever version it holds.
                bool found = false;
                const int stored = ReadStoredVersion(found);
                // Tables of another shape cannot take the import: built anew, from nothing,
                // whether the file holds programs or not (none of it is copied).
                misfit_ = !CatalogueTablesFit(db_.Db().Handle());
                // 1 (rebuild) when the file holds no built catalogue, its tables do not fit, it
                // has no version row, or that version is older than `version`; otherwise 0, and
                // the file is kept as it is.
                ready_ = !built || misfit_ || !found || IsOlder(stored) ? 1 : 0;
            } catch (const CppSQLite3Exception& e) {
                // The low byte of an extended result code is its primary code. Only NOTADB and
                // CORRUPT mark the file as damaged; other errors go to the outer handler and fail
                // the build.
                if ((e.ErrorCode() & 0xFF) != SQLITE_NOTADB &&
                    (e.ErrorCode() & 0xFF) != SQLITE_CORRUPT) {
                    throw;
                }
                // No catalogue can be read from it: it is replaced, and kept aside by Finish.
                damaged_ = true;
                // Closed at once; nothing more is read from it.
                db_.Close();
                ready_ = 1;
            }
        } else if (notAFile_) {
            // Nothing can be read from a folder or device at that name, so the build starts empty.
            ready_ = 1;
        }
    } catch (const CppSQLite3Exception& e) {
        Fail(L"cannot read the catalogue " + cataloguePath_ + L": " + ExceptionText(e));
        return ready_;
    }
    if (ready_ != 0) {
        // The old file was read whole above: what fails now is the write of the new one (a
        // full disk, a folder that cannot be written).
        try {
            StartNewFile();
        } catch (const CppSQLite3Exception& e) {
            Fail(L"cannot write the new catalogue " + newPath_ + L": " + ExceptionText(e));
            return ready_;
        }
    }
    // db_ is reused for the new file, so the old one is closed first; when ready_ is 0 this ends
    // the reading.
    db_.Close();
    if (ready_ != 0) {
        try {
            db_.Open(newPath_);
            db_.SetKey(key_);
            // The new file is thrown away on any failure and flushed before it is put in
            // place, so it needs no journal of its own.
            db_.Db().ExecDML(L"PRAGMA journal_mode = OFF");
            db_.Db().ExecDML(L"PRAGMA synchronous = OFF");
            // 'create table if not exists' keeps the tables copied from the old file.
            CreateTables();
        } catch (const CppSQLite3Exception& e) {
            Fail(L"cannot create " + newPath_ + L": " + ExceptionText(e));
        }
    }
    return ready_;
}

// found is set only when db_version exists and has a row. The first row's dbdata_version is read
// as text and turned into a number, which is 0 when the text is not one.
int CCatalogueDbBuilder::ReadStoredVersion(bool& found) {
    SQLiteDB& db = db_.Db();
    found = false;
    if (db.ExecScalar(L"select count(*) from sqlite_master where type='table' and "
                      L"name='db_version'") == 0) {
        return 0;
    }
    SQLiteQuery query = db.ExecQuery(L"select dbdata_version from db_version");
    if (query.Eof()) {
        return 0;
    }
    found = true;
    const int stored = _wtoi(query.FieldValue(L"dbdata_version").c_str());
    query.Finalize();
    return stored;
}

// Stored versions of 1 or more compare plainly; zero and below compare by absolute value. With
// version 5, stored 4 and stored -3 are older, while stored 5 and stored -7 are not.
bool CCatalogueDbBuilder::IsOlder(int stored) const {
    if (stored >= 1) {
        return stored < version_;
    }
    return std::llabs(static_cast<long long>(stored)) <
           std::llabs(static_cast<long long>(version_));
}

// A separate connection writes the new file, so db_ stays open on the old one as the copy's
// source.
void CCatalogueDbBuilder::StartNewFile() {
    SQLiteDB fresh;
    fresh.Open(newPath_.c_str());
    fresh.SetKey(key_.data(), static_cast<int>(key_.size()));
    // A previous file that cannot be read has nothing to copy: the build starts empty.
    if (hadPrevious_ && !damaged_ && !misfit_) {
        // The copy keeps the old rows; imported records with the same key replace them later.
        CopyDatabase(db_.Db(), fresh);
    }
    fresh.Close();
}

// Builds statements such as 'create table if not exists db_version(db_index INT primary key
// unique,db_version INT ,dbdata_version INT )'.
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

// With rows present, every row's dbdata_version is set; an empty table gets row 1 with db_version
// 0.
void CCatalogueDbBuilder::WriteVersion() {
    SQLiteDB& db = db_.Db();
    const bool hasRow = db.ExecScalar(L"select count(*) from db_version") > 0;
    SQLiteStatement write = db.CompileStatement(
        hasRow ? L"UPDATE db_version SET dbdata_version = ?1"
               : L"INSERT OR REPLACE INTO db_version (db_index, db_version, dbdata_version) "
                 L"VALUES (1, 0, ?1)");
    write.Bind(1, version_);
    write.ExecDML();
}

void CCatalogueDbBuilder::ImportDirectory() {
    if (ready_ == 0 || Failed()) {
        return;
    }
    // A folder beside the zip named by the tick count; the next free number when taken.
    const DWORD tick = GetTickCount();
    std::wstring folder;
    // At most 1000 numbers are tried, from the tick count upward.
    for (DWORD n = 0; n < 1000 && folder.empty(); ++n) {
        wchar_t candidate[MAX_PATH] = {};
        // '..' applied to the zip's path drops its file name, so the folder lands beside the zip:
        // C:\in\cat.zip and tick 1234 give C:\in\1234.
        const std::wstring relative = L"..\\" + std::to_wstring(tick + n);
        if (PathCombineW(candidate, zipPath_.c_str(), relative.c_str()) == nullptr) {
            break;
        }
        if (CreateDirectoryW(candidate, nullptr)) {
            folder = candidate;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (folder.empty()) {
        Fail(L"cannot create a work folder beside " + zipPath_);
        return;
    }
    workFolder_ = folder;
    std::wstring why;
    // The whole archive within the same cap as one entry: what a catalogue holds.
    if (!UnzipFile(zipPath_.c_str(), workFolder_.c_str(), options_.maxEntryBytes,
                   options_.maxEntryBytes, ZipEntryFaults::FailArchive, why)) {
        Fail(L"cannot unpack " + zipPath_ + L": " + why);
        return;
    }

    std::vector<std::wstring> names;
    for (const std::wstring& name : ListFiles(workFolder_, L"*.txt")) {
        // Names starting with a dot, and names the build does not know, are skipped.
        if (name[0] != L'.' && BuildTableOfFile(name) != nullptr) {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        Fail(zipPath_ + L" holds no catalogue file");
        return;
    }
    // Files are imported in listing order, and the first failure ends the loop.
    for (const std::wstring& name : names) {
        try {
            ImportFile(name);
        } catch (const CppSQLite3Exception& e) {
            // Ends the open transaction of the file that threw before the failure is recorded.
            db_.Rollback();
            Fail(L"import of " + name + L" failed: " + ExceptionText(e));
        }
        if (Failed()) {
            return;
        }
    }
}

void CCatalogueDbBuilder::ImportFile(const std::wstring& name) {
    if (ready_ == 0) {
        return;
    }
    if (name == kRatingsFile) {
        ImportRatings(name);
        return;
    }
    if (const wchar_t* table = BuildTableOfFile(name)) {
        ImportTable(name, table);
    }
}

void CCatalogueDbBuilder::ImportTable(const std::wstring& fileName, const wchar_t* table) {
    ImportRecordReader reader(workFolder_ + L"\\" + fileName, options_.maxRecordBytes);
    if (!reader.Opened()) {
        Fail(L"cannot read " + fileName);
        return;
    }
    const BuilderColumnDef* columns = tables_.at(table);
    const std::size_t count = ColumnCount(columns);
    // Builds statements such as 'INSERT OR REPLACE INTO mustinstall_category
    // (mustinst_category_id,mustinst_category_name,mustinst_category_parent,mustinst_category_order)
    // VALUES(?1,?2,?3,?4)'; a record whose key already exists replaces that row.
    std::wstring sql = std::wstring(L"INSERT OR REPLACE INTO ") + table + L" (";
    std::wstring values;
    for (std::size_t i = 0; i < count; ++i) {
        sql += (i > 0 ? L"," : L"") + std::wstring(columns[i].name);
        values += (i > 0 ? L",?" : L"?") + std::to_wstring(i + 1);
    }
    sql += L") VALUES(" + values + L")";

    // One transaction per file, committed only when every record went in.
    db_.Begin();
    SQLiteStatement insert = db_.Db().CompileStatement(sql.c_str());
    std::wstring record;
    std::vector<std::wstring> row;
    // A record that cannot be read fails the whole file, so no part of it is built.
    std::size_t number = 0;
    std::wstring unreadable;
    while (reader.Next(record)) {
        ++number;
        const BuildRecord parsed = ParseBuildRecord(fileName, record, row);
        if (parsed == BuildRecord::kLeftOut) {
            continue;
        }
        // The row size must match, so a layout that yields fewer columns cannot leave parameters
        // bound to an earlier record's values.
        if (parsed != BuildRecord::kStored || row.size() != count) {
            unreadable = UnreadableRecordText(number);
            break;
        }
        // Every value is bound: text as the catalogue statements store it, numbers converted.
        for (std::size_t i = 0; i < count; ++i) {
            const int param = static_cast<int>(i) + 1;
            const BuilderColumnDef& column = columns[i];
            if (IsTextColumn(column)) {
                insert.BindStoredText(param, row[i]);
            } else if (std::wcscmp(column.type, L"DOUBLE") == 0) {
                // The score passes through StoredScore again, so it is stored the way the export
                // stores it.
                insert.Bind(param, StoredScore(_wtof(row[i].c_str())));
            } else if (std::wcscmp(column.type, L"BIGINT") == 0) {
                insert.BindInt64(param, _wtoi64(row[i].c_str()));
            } else {
                insert.Bind(param, _wtoi(row[i].c_str()));
            }
        }
        // An SQLite error here throws out of ImportTable; ImportDirectory then rolls back and
        // fails the build.
        insert.ExecDML();
    }
    insert.Finalize();
    // A reader error also fails the file, even when every record read was fine.
    if (!unreadable.empty() || !reader.Error().empty()) {
        db_.Rollback();
        Fail(L"cannot import " + fileName + L": " +
             (unreadable.empty() ? reader.Error() : unreadable));
        return;
    }
    db_.Commit();
}

void CCatalogueDbBuilder::ImportRatings(const std::wstring& fileName) {
    ImportRecordReader reader(workFolder_ + L"\\" + fileName, options_.maxRecordBytes);
    if (!reader.Opened()) {
        Fail(L"cannot read " + fileName);
        return;
    }
    db_.Begin();
    // Only rows whose software_id exists change; an unknown id updates nothing.
    SQLiteStatement update = db_.Db().CompileStatement(
        L"update software set software_praise = ?1, software_medium = ?2,software_criticize = "
        L"?3, software_score = ?4 where software_id = ?5");
    std::wstring record;
    std::size_t number = 0;
    std::wstring unreadable;
    while (reader.Next(record)) {
        ++number;
        int id = 0, praise = 0, medium = 0, criticize = 0;
        if (!ParseBuildRatingRecord(record, id, praise, medium, criticize)) {
            unreadable = UnreadableRecordText(number);
            break;
        }
        update.Bind(1, praise);
        update.Bind(2, medium);
        update.Bind(3, criticize);
        // The score is computed again from the counts; the file's own score field is not used.
        update.Bind(4, StoredScore(CatalogueScore(praise, medium, criticize)));
        update.Bind(5, id);
        update.ExecDML();
    }
    update.Finalize();
    if (!unreadable.empty() || !reader.Error().empty()) {
        db_.Rollback();
        Fail(L"cannot import " + fileName + L": " +
             (unreadable.empty() ? reader.Error() : unreadable));
        return;
    }
    db_.Commit();
}

void CCatalogueDbBuilder::DeleteImportedFiles() {
    // Runs even after a failure, so the unpacked files do not stay behind.
    if (workFolder_.empty()) {
        return;
    }
    // The unpacker writes files only, straight into the folder.
    for (const std::wstring& name : ListFiles(workFolder_, L"*")) {
        DeleteFileW((workFolder_ + L"\\" + name).c_str());
    }
    // The folder goes only once it is empty; a file that could not be deleted keeps it.
    RemoveDirectoryW(workFolder_.c_str());
}

void CCatalogueDbBuilder::Finish() {
    // Nothing is put in place when no rebuild was due, a step failed or no database is open.
    if (ready_ == 0 || Failed() || !db_.IsOpen()) {
        return;
    }
    try {
        WriteVersion();
    } catch (const CppSQLite3Exception& e) {
        Fail(L"cannot write the data version: " + ExceptionText(e));
        return;
    }
    // Closed so the file can be opened for the flush and then renamed.
    db_.Close();
    // The new file reaches the disk before it takes the old one's place.
    {
        // A write handle on the closed file, opened just for FlushFileBuffers.
        const platform::unique_file file(CreateFileW(newPath_.c_str(), GENERIC_WRITE,
                                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file || !FlushFileBuffers(file.get())) {
            Fail(L"cannot write " + newPath_ + L" to the disk (error " +
                 std::to_wstring(GetLastError()) + L")");
            return;
        }
    }
    // A damaged catalogue is kept aside by KeepDamagedFile; a readable one is copied to '_bak',
    // replacing an older backup.
    if (damaged_) {
        if (!KeepDamagedFile()) {
            Fail(L"cannot keep a copy of the catalogue that cannot be read (error " +
                 std::to_wstring(GetLastError()) + L")");
            return;
        }
    } else if (hadPrevious_ &&
               !CopyFileW(cataloguePath_.c_str(), (cataloguePath_ + L"_bak").c_str(), FALSE)) {
        Fail(L"cannot keep a copy of the previous catalogue as " + cataloguePath_ +
             L"_bak (error " + std::to_wstring(GetLastError()) + L")");
        return;
    }
    if (!SetAsideJournals()) {
        Fail(L"cannot move aside the journal of the previous catalogue (error " +
             std::to_wstring(GetLastError()) + L")");
        return;
    }
    // The rename is the last step: MOVEFILE_REPLACE_EXISTING puts the new file over the old name
    // in one call, and only after it does finished_ stop DropNewFile from deleting it.
    if (!MoveFileExW(newPath_.c_str(), cataloguePath_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        Fail(L"cannot put the new catalogue in place (error " + std::to_wstring(GetLastError()) +
             L")");
        return;
    }
    finished_ = true;
}

bool CCatalogueDbBuilder::SetAsideJournals() {
    // A journal left at the catalogue's name belongs to the file it replaces: SQLite would
    // replay it into the new one. A damaged copy took its journals with it; otherwise they go
    // away (no previous file, or one whose journal reading it has already rolled back).
    for (const wchar_t* suffix : storage::kStoreJournalSuffixes) {
        const std::wstring journal = cataloguePath_ + suffix;
        // A suffix with no file is skipped; the first journal that cannot be deleted stops the
        // step, leaving GetLastError for Finish's message.
        if (GetFileAttributesW(journal.c_str()) != INVALID_FILE_ATTRIBUTES &&
            !DeleteFileW(journal.c_str())) {
            return false;
        }
    }
    return true;
}

// damagedCopy_ receives the name the file was kept under, which the run's message reports.
bool CCatalogueDbBuilder::KeepDamagedFile() {
    // What cannot be copied is moved, so the new file can take its name.
    return storage::KeepDamagedFile(
        cataloguePath_, notAFile_ ? storage::KeepAside::kMove : storage::KeepAside::kCopy,
        damagedCopy_);
}

// Reads the file now at the catalogue's name: the new one after Finish, otherwise the kept one.
// The first failing query ends the reading and leaves the remaining counts at their defaults.
CatalogueBuildSummary CCatalogueDbBuilder::Summarize() {
    CatalogueBuildSummary summary;
    try {
        SQLiteDB db;
        db.Open(cataloguePath_.c_str());
        db.SetKey(key_.data(), static_cast<int>(key_.size()));
        summary.categories = db.ExecScalar(L"select count(*) from softall_category");
        summary.programs = db.ExecScalar(L"select count(*) from software");
        summary.versions = db.ExecScalar(L"select count(*) from software_versions");
        summary.dataVersion = db.ExecScalar(L"select dbdata_version from db_version");
    } catch (const CppSQLite3Exception&) {
    }
    return summary;
}

// Clearing newPath_ makes a second Close, such as the destructor's, delete no file; the build lock
// is released here.
void CCatalogueDbBuilder::Close() {
    DropNewFile();
    ReleaseLock();
    tables_.clear();
    zipPath_.clear();
    cataloguePath_.clear();
    newPath_.clear();
    workFolder_.clear();
}

}  // namespace storage
