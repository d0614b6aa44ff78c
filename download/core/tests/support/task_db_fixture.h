// Test support for the task database: a fresh machine with a storage folder, the SQLite
// binding pointed at the program folder, and files built and read through that binding
// (texts stored with their terminator, as the library stores them).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_database.h"
#include "platform/testing/scoped_machine.h"
#include "storage/record_set.h"

namespace download::testing {

// Points the binding at sqlite3.dll of the program folder.
void UseProgramFolderSqlite();

// "CREATE TABLE <stored>(...)" from the definition of `table`, leaving out the column `skip`
// and giving `retypeColumn` the type `retype` (an older or foreign layout).
std::string CreateText(const wchar_t* table, const std::wstring& stored, const wchar_t* skip,
                       const wchar_t* retypeColumn = nullptr, const wchar_t* retype = nullptr);

// A database file opened through the binding on its own connection.
class BoundFile {
  public:
    explicit BoundFile(const std::string& hostPath);
    ~BoundFile();
    BoundFile(const BoundFile&) = delete;
    BoundFile& operator=(const BoundFile&) = delete;

    bool Exec(const std::string& sql);
    // Every row of a query, each column as text ("<null>" for NULL, "blob:<n>" for a blob of
    // n bytes, text up to its terminator).
    std::vector<std::vector<std::wstring>> Rows(const std::wstring& sql);
    std::wstring Scalar(const std::wstring& sql);
    // Runs `sql` with one text bound (terminator included) and integers after it.
    bool ExecWithText(const std::wstring& sql, const std::wstring& text,
                      const std::vector<std::int64_t>& numbers = {});

  private:
    sqlite3* db_ = nullptr;
};

// A machine folder with the storage folder "C:\data".
class TaskDbTest : public ::testing::Test {
  protected:
    TaskDbTest();

    static constexpr const wchar_t kFolder[] = L"C:\\data";
    std::string HostFile() const;
    std::string ReadFileBytes() const;
    // Opens the task database of the storage folder.
    HRESULT Open(TaskDatabase& database) const { return OpenTaskDatabase(kFolder, database); }

    platform::testing::ScopedMachine machine_;
};

// A command of statement `id` with the given parameters.
std::unique_ptr<storage::RecordSet> MakeCommand(std::uint32_t id,
                                                std::vector<storage::Variant> parameters = {});

// The 31 parameters of the task insert (statement 0): task `id` with `name` and `url`,
// category `category`, the other values fixed.
std::vector<storage::Variant> TaskRow(std::int64_t id, const std::wstring& name,
                                      const std::wstring& url, std::int32_t category = 1);
// The 9 parameters of the P2SP insert (statement 2) of task `id`.
std::vector<storage::Variant> P2spRow(std::int64_t id);

}  // namespace download::testing
