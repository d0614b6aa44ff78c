// Keyed stores: a connection keyed through KeyConnection reads and writes the file exactly as
// one keyed with the passphrase does, in either order, and the process derives a store's key
// once however many connections it keys; what the derived key does not open (another
// passphrase, a plain file) meets the file as the passphrase itself does.
#include "storage/store_key.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace storage {
namespace {

constexpr char kPassphrase[] = "a passphrase of the store";

class StoreKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> next{0};
        folder_ = std::filesystem::temp_directory_path() /
                  ("store_key_" + std::to_string(::getpid()) + "_" + std::to_string(next++));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string Path(const char* name) const { return (folder_ / name).string(); }

    // A connection keyed with `passphrase` as the library keys it, or through KeyConnection.
    static sqlite3* Open(const std::string& path, const char* passphrase, bool derived) {
        sqlite3* handle = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
        const int length = static_cast<int>(std::char_traits<char>::length(passphrase));
        EXPECT_EQ(derived ? KeyConnection(handle, passphrase, length)
                          : sqlite3_key(handle, passphrase, length),
                  SQLITE_OK);
        return handle;
    }

    // The rows of table t, or the failure of reading them.
    static int Count(sqlite3* handle, int& rows) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(handle, "SELECT count(*) FROM t", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(statement);
            rows = rc == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
            rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
        }
        sqlite3_finalize(statement);
        return rc;
    }

    std::filesystem::path folder_;
};

// Whichever keying made the file and wrote to it, the other reads every row; a store's key
// is derived once for all its connections, and again only for another store.
TEST_F(StoreKeyTest, DerivedAndPassphraseKeysOpenTheSameFileAndAStoreIsDerivedOnce) {
    for (const bool madeDerived : {false, true}) {
        SCOPED_TRACE(madeDerived ? "made through KeyConnection" : "made with the passphrase");
        const std::string path = Path(madeDerived ? "derived.db" : "passphrase.db");
        {
            // A new file has no salt yet: the passphrase keys it, whichever way is asked.
            sqlite3* made = Open(path, kPassphrase, madeDerived);
            ASSERT_EQ(sqlite3_exec(made, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr,
                                   nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(made);
        }
        const std::uint64_t derivedBefore = KeyDerivations();
        for (int i = 0; i < 3; ++i) {
            sqlite3* derived = Open(path, kPassphrase, true);
            ASSERT_EQ(sqlite3_exec(derived, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(derived);
        }
        EXPECT_EQ(KeyDerivations(), derivedBefore + 1);
        sqlite3* plain = Open(path, kPassphrase, false);
        int rows = 0;
        EXPECT_EQ(Count(plain, rows), SQLITE_OK);
        EXPECT_EQ(rows, 4);
        sqlite3_close(plain);
    }
}

// What the derived key does not open meets the file as the passphrase does: a store keyed
// with another passphrase, and a plain file, answer SQLITE_NOTADB; no key is kept for them.
TEST_F(StoreKeyTest, AFileTheDerivedKeyDoesNotOpenAnswersAsThePassphraseDoes) {
    const std::string keyed = Path("other.db");
    {
        sqlite3* made = Open(keyed, "another passphrase", false);
        ASSERT_EQ(sqlite3_exec(made, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(made);
    }
    const std::string plain = Path("plain.db");
    {
        sqlite3* made = nullptr;
        ASSERT_EQ(sqlite3_open(plain.c_str(), &made), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(made, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(made);
    }
    for (const std::string& path : {keyed, plain}) {
        SCOPED_TRACE(path);
        for (const bool derived : {false, true}) {
            sqlite3* handle = Open(path, kPassphrase, derived);
            int rows = 0;
            EXPECT_EQ(Count(handle, rows), SQLITE_NOTADB) << derived;
            sqlite3_close(handle);
        }
        // Not kept: the next connection derives again.
        const std::uint64_t before = KeyDerivations();
        sqlite3* again = Open(path, kPassphrase, true);
        sqlite3_close(again);
        EXPECT_EQ(KeyDerivations(), before + 1);
    }
}

}  // namespace
}  // namespace storage
