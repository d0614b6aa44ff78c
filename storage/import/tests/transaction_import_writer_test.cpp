/*
 * Drives catalogue imports end to end and checks what reaches the encrypted catalogue database.
 * CCatalogueImporter posts one message per import list, or a finished message, to a window whose
 * handler only records them. ImportAll then applies each recorded list through a fresh
 * CTransactionImportWriter and waits until each writer's callback has logged a commit line. Scalar
 * reopens the database afterwards to read single values.
 */
#include "storage/import/transaction_import_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/import/catalogue_import.h"
#include "storage/sqlite_text.h"
#include "storage/tests/support/catalogue_fixture.h"

namespace storage {
namespace {

// Import messages arrive here; the handler writes each list through a transaction writer.
class ImportWindow : public MessageMap {
  public:
    // Messages from kImportFirstMessage up to, but not including, kImportFinishedMessage are list
    // messages and are queued. The finished message keeps only its lParam. Anything else returns
    // FALSE, so the window handles it as usual.
    BOOL ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD) override {
        if (message >= kImportFirstMessage && message < kImportFinishedMessage) {
            messages.push_back(message);
        } else if (message == kImportFinishedMessage) {
            finished.push_back(lParam);
        } else {
            return FALSE;
        }
        (void)wParam;
        result = 0;
        return TRUE;
    }
    std::vector<UINT> messages;
    std::vector<LPARAM> finished;
};

class TransactionImportTest : public testing::CatalogueFixture {
  protected:
    // Imports the files, writes every list and waits for all commits.
    void ImportAll(CCatalogueImporter& importer, const std::vector<std::wstring>& paths) {
        ImportWindow& window = importWindow_;
        window.messages.clear();
        for (const std::wstring& path : paths) {
            // Each commit line carries this 9 as its cookie, which is what the " 9 ok" checks look
            // for.
            importer.UpdateDB(path.c_str(), 9);
        }
        // Each path answers with either a list message or a finished message, so the wait ends
        // once the two counts together reach the number of paths.
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] { return window.messages.size() + window.finished.size() >= paths.size(); },
            testing::kCatalogueWait));
        // committed_ is never cleared, so a second call adds to the first. After 8 commits and one
        // new list message, it waits for 9.
        const std::size_t expected = committed_.size() + window.messages.size();
        for (UINT message : window.messages) {
            // Every commit, successful or not, appends "name cookie ok" or "name cookie failed".
            CTransactionImportWriter writer(
                hub_.get(), &database_,
                [&](HRESULT hr, DWORD cookie, const std::wstring& name, std::size_t) {
                    committed_.push_back(name + L" " + std::to_wstring(cookie) + L" " +
                                         (SUCCEEDED(hr) ? L"ok" : L"failed"));
                });
            // A message may find its file written already, with an earlier one of its kind.
            const HRESULT hr = importer.ApplyImportList(message, writer);
            ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
        }
        // Commits are reported asynchronously and only arrive while messages are pumped.
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return committed_.size() >= expected; },
                                                 testing::kCatalogueWait));
    }

    std::string Scalar(const std::string& sql) {
        sqlite3* db = nullptr;
        const std::wstring path = dataDir_ + L"\\Software.dat";
        EXPECT_EQ(OpenDatabaseFile(path.c_str(), &db), SQLITE_OK);
        const std::string key = ReadCatalogueKey(profilesDir_);
        // The key has to be applied before the first statement, or the encrypted file cannot be
        // read.
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
        std::string value = "<none>";
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            value = text != nullptr ? text : "<null>";
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return value;
    }

    ImportWindow importWindow_;
    // Takes the address of importWindow_, which must be declared above it so it is constructed
    // first.
    MessageWindow importMessages_{&importWindow_};
    std::vector<std::wstring> committed_;
};

TEST_F(TransactionImportTest, SampleFilesReachTheCatalogue) {
    ASSERT_TRUE(importMessages_.Create());
    CCatalogueImporter importer(importMessages_.Handle(), dataDir_, 0);
    const std::string samples = std::string(VELMORA_SAMPLES_DIR) + "/catalogue/import/";
    std::vector<std::wstring> complete;
    for (const auto& entry : std::filesystem::directory_iterator(samples)) {
        // Leaving out the incremental file makes the first pass complete files only, one commit
        // each, hence 8 below.
        if (entry.path().filename() != "insert_software.txt") {
            complete.push_back(platform::FromHostPath(entry.path().string()));
        }
    }
    ImportAll(importer, complete);
    EXPECT_EQ(committed_.size(), 8u);
    for (const std::wstring& line : committed_) {
        EXPECT_NE(line.find(L" 9 ok"), std::wstring::npos);
    }
    EXPECT_EQ(Scalar("select count(*) from software"), "33");
    EXPECT_EQ(Scalar("select count(*) from software_versions"), "52");
    EXPECT_EQ(Scalar("select count(*) from softver_expression"), "52");
    EXPECT_EQ(Scalar("select count(*) from mustinstall_category_software"), "8");
    EXPECT_EQ(Scalar("select software_name from software where software_id = 205"),
              "Miller's Ledger");

    // The incremental file changes one program and withdraws another.
    ImportAll(importer, {platform::FromHostPath(samples + "insert_software.txt")});
    EXPECT_EQ(committed_.back(), L"insert_software.txt 9 ok");
    EXPECT_EQ(Scalar("select software_summary from software where software_id = 101"),
              "Light web browser with tabs and reader view");
    EXPECT_EQ(Scalar("select count(*) from software where software_id = 604"), "0");
    importMessages_.DestroyIfCreated();
}

TEST_F(TransactionImportTest, LongListsShareCommandsInRecordOrder) {
    ASSERT_TRUE(importMessages_.Create());
    CCatalogueImporter importer(importMessages_.Handle(), dataDir_, 0);
    // More rows than one command holds, and a delete of the first row at the end.
    std::string rows;
    // This builds 600 records, each a newline, six tab-separated fields and a "$$$" terminator.
    for (int i = 1; i <= 600; ++i) {
        rows += "\n1\t" + std::to_string(i) + "\t1\t" + std::to_string(i) + "\t1\t1$$$";
    }
    // This repeats the first record with a last field of 0. The row for i = 1 goes, leaving 599
    // rows with a smallest id of 2.
    rows += "\n1\t1\t1\t1\t1\t0$$$";
    const std::string host = machine_.DriveC() + "/insert_all_mustinstall.txt";
    // The temporary stream flushes and closes at the end of this statement, before the import
    // reads the file.
    std::ofstream(host, std::ios::binary) << rows;
    ImportAll(importer, {platform::FromHostPath(host)});
    EXPECT_EQ(committed_.back(), L"insert_all_mustinstall.txt 9 ok");
    EXPECT_EQ(Scalar("select count(*) from mustinstall_category_software"), "599");
    EXPECT_EQ(Scalar("select min(softcateg_id) from mustinstall_category_software"), "2");
    importMessages_.DestroyIfCreated();
}

}  // namespace
}  // namespace storage
