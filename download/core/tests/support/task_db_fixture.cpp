/*
 * Task-database test helpers built over the shared SqliteApi binding, which UseProgramFolderSqlite
 * points at the program folder and loads from TaskDbTest's constructor. BoundFile holds its own
 * connection to a database file, apart from TaskDatabase, and turns query results into text so
 * tests can compare stored values. CreateText builds CREATE TABLE statements from the
 * kTaskDbTables definitions. MakeCommand, TaskRow and P2spRow build positional parameter lists for
 * storage::RecordSet commands.
 */
#include "download/core/tests/support/task_db_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace download::testing {
namespace {
// Results of step (a row, finished) and of column_type (NULL, blob), numbered as SQLite numbers
// them.
constexpr int kRow = 100;
constexpr int kDone = 101;
constexpr int kNull = 5;
constexpr int kBlob = 4;
}  // namespace

// The folder is set before Load so that the library is loaded from it.
void UseProgramFolderSqlite() {
    SqliteApi::Instance().SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    SqliteApi::Instance().Load();
}

// A failed open is recorded as a non-fatal test failure and the object is still built, so later
// calls run on whatever open16 left in db_.
BoundFile::BoundFile(const std::string& hostPath) {
    SqliteApi& api = SqliteApi::Instance();
    const std::u16string name = storage::ToUtf16(platform::Utf8ToWide(hostPath));
    EXPECT_EQ(api.open16(name.c_str(), &db_), 0);
}

BoundFile::~BoundFile() {
    if (db_ != nullptr) {
        SqliteApi::Instance().close(db_);
    }
}

bool BoundFile::Exec(const std::string& sql) {
    return SqliteApi::Instance().exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == 0;
}

std::vector<std::vector<std::wstring>> BoundFile::Rows(const std::wstring& sql) {
    SqliteApi& api = SqliteApi::Instance();
    std::vector<std::vector<std::wstring>> rows;
    const std::u16string text = storage::ToUtf16(sql);
    sqlite3_stmt* stmt = nullptr;
    // A length of -1 makes SQLite read the statement up to its terminator. On failure the test is
    // marked failed and an empty result is returned.
    if (api.prepare16_v2(db_, text.c_str(), -1, &stmt, nullptr) != 0) {
        ADD_FAILURE() << "prepare failed: " << platform::WideToUtf8(sql);
        return rows;
    }
    // The loop ends on the first result that is not a row, so an error after some rows returns
    // those rows without marking a failure.
    while (api.step(stmt) == kRow) {
        std::vector<std::wstring> row;
        for (int i = 0; i < api.column_count(stmt); ++i) {
            const int type = api.column_type(stmt, i);
            if (type == kNull) {
                row.push_back(L"<null>");
            } else if (type == kBlob) {
                row.push_back(L"blob:" + std::to_wstring(api.column_bytes(stmt, i)));
            } else {
                // Integers and reals also take this branch and come back in SQLite's text form,
                // e.g. 77 as L"77"; a 20-byte blob instead became "blob:20" above.
                row.push_back(storage::FromUtf16(api.column_text16(stmt, i)));
            }
        }
        rows.push_back(std::move(row));
    }
    api.finalize(stmt);
    return rows;
}

std::wstring BoundFile::Scalar(const std::wstring& sql) {
    const auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? L"<none>" : rows[0][0];
}

bool BoundFile::ExecWithText(const std::wstring& sql, const std::wstring& value,
                             const std::vector<std::int64_t>& numbers) {
    SqliteApi& api = SqliteApi::Instance();
    const std::u16string text = storage::ToUtf16(sql);
    const std::u16string bound = storage::ToUtf16(value);
    sqlite3_stmt* stmt = nullptr;
    if (api.prepare16_v2(db_, text.c_str(), -1, &stmt, nullptr) != 0) {
        return false;
    }
    // The byte length counts the UTF-16 terminator, so the stored text keeps it: "ab" binds 2*2+2
    // = 6 bytes. The null destructor tells SQLite not to copy the text, so `bound` must live until
    // finalize, as it does here.
    api.bind_text16(stmt, 1, bound.c_str(), static_cast<int>(bound.size() * 2 + 2), nullptr);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        api.bind_int64(stmt, static_cast<int>(i) + 2, numbers[i]);
    }
    // Success means the statement ran to completion after the integers filled parameters 2, 3 and
    // on; a statement that yields a row counts as a failure.
    const bool ok = api.step(stmt) == kDone;
    api.finalize(stmt);
    return ok;
}

std::string CreateText(const wchar_t* table, const std::wstring& stored, const wchar_t* skip,
                       const wchar_t* retypeColumn, const wchar_t* retype) {
    const storage::TableDescriptor* d = kTaskDbTables;
    // The scan has no end check, so `table` must be named in kTaskDbTables.
    while (std::wstring(d->name) != table) {
        ++d;
    }
    std::wstring sql = L"CREATE TABLE " + stored + L"(";
    bool first = true;
    // Columns run until a null name. With columns A INTEGER and B TEXT and skip A, the result is
    // CREATE TABLE t(B TEXT), and the first flag keeps a comma off the front.
    for (const auto* c = d->holder->columns; c->name != nullptr; ++c) {
        if (skip != nullptr && std::wstring(c->name) == skip) {
            continue;
        }
        sql += first ? L"" : L",";
        first = false;
        const bool retyped = retypeColumn != nullptr && std::wstring(c->name) == retypeColumn;
        sql += std::wstring(c->name) + L" " + (retyped ? retype : c->type);
    }
    return platform::WideToUtf8(sql + L")");
}

TaskDbTest::TaskDbTest() {
    UseProgramFolderSqlite();
    std::filesystem::create_directories(machine_.DriveC() + "/data");
}

std::string TaskDbTest::HostFile() const {
    return machine_.DriveC() + "/data/TaskDb.dat";
}

// A missing or empty file gives an empty string.
std::string TaskDbTest::ReadFileBytes() const {
    std::ifstream in(HostFile(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::unique_ptr<storage::RecordSet> MakeCommand(std::uint32_t id,
                                                std::vector<storage::Variant> parameters) {
    auto command = std::make_unique<storage::RecordSet>(id);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        command->Parameters().Set(i, std::move(parameters[i]));
    }
    return command;
}

// The 31 values follow the parameter order of the task insert, so any change to that statement's
// columns needs the same change here.
std::vector<storage::Variant> TaskRow(std::int64_t id, const std::wstring& name,
                                      const std::wstring& url, std::int32_t category) {
    using storage::Variant;
    std::vector<Variant> row;
    row.emplace_back(id);                              // TaskId
    row.emplace_back(std::int32_t{1});                 // Type
    row.emplace_back(std::int32_t{6});                 // Status
    row.emplace_back(std::wstring(L"C:\\Downloads"));  // SavePath
    for (int i = 0; i < 4; ++i) {
        row.emplace_back(std::int64_t{1000 + i});  // sizes
    }
    row.emplace_back(std::int64_t{123456789} << 24);                        // CreationTime
    row.emplace_back(std::int32_t{0});                                      // FileCreated
    row.emplace_back(std::int64_t{77});                                     // DownloadingPeriod
    row.emplace_back(std::int64_t{0});                                      // RemovingToRecycleTime
    row.emplace_back(std::int32_t{0});                                      // FailureErrorCode
    row.emplace_back(url);                                                  // Url
    row.emplace_back(std::wstring(L"http://ref"));                          // ReferenceUrl
    // 1 << 33 is 8589934592, a value that does not fit in 32 bits.
    row.emplace_back(std::int64_t{1} << 33);                                // ResourceSize
    row.emplace_back(name);                                                 // Name
    row.push_back(Variant::FromBlob(std::vector<std::uint8_t>(20, 0xAB)));  // Cid
    row.push_back(Variant::FromBlob(nullptr, 0));                           // Gcid
    row.emplace_back(std::wstring());                                       // Description
    row.push_back(Variant::FromBlob(nullptr, 0));                           // ResourceQueryCid
    row.emplace_back(std::int32_t{0});                                      // NamingType
    row.emplace_back(std::wstring());              // StatisticsReferenceUrl
    row.emplace_back(std::int32_t{0});             // UserRead
    row.emplace_back(std::int32_t{0});             // SafeFlag
    row.emplace_back(std::int32_t{0});             // Background
    row.emplace_back(std::int32_t{0});             // OpenOnComplete
    row.push_back(Variant::FromBlob(nullptr, 0));  // Proxy
    row.push_back(Variant::FromBlob(nullptr, 0));  // UserData
    row.emplace_back(category);                    // CategoryId
    row.emplace_back(std::int32_t{0});             // SpecialType
    return row;
}

// These are nine positional values for the P2SP insert, so only their order ties them to the
// statement; the last is a four-byte blob.
std::vector<storage::Variant> P2spRow(std::int64_t id) {
    using storage::Variant;
    std::vector<Variant> row;
    row.emplace_back(id);
    row.emplace_back(std::int32_t{0});
    row.emplace_back(std::int32_t{0});
    row.emplace_back(std::wstring(L"cookie=1"));
    row.emplace_back(std::int32_t{1});
    row.emplace_back(std::int64_t{5});
    row.emplace_back(std::int32_t{0});
    row.emplace_back(std::int32_t{3});
    row.push_back(Variant::FromBlob(std::vector<std::uint8_t>{'H', ':', ' ', 'v'}));
    return row;
}

}  // namespace download::testing
