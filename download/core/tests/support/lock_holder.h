// Holds the task file locked from another connection, on a thread of its own, for tests of a
// lock held elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "download/core/taskdb/sqlite_api.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace download::testing {

enum class HeldLock {
    kWrite,      // a write lock: other connections read, none writes
    kRead,       // a read lock: writes go on inside a transaction but none commits
    kExclusive,  // no other connection reads or writes
};

// Takes the lock as it is made (the constructor returns once the lock was taken or refused;
// Locked() tells which) and holds it until Release(), or for `hold` when it is not zero.
class LockHolder {
  public:
    LockHolder(const std::string& hostPath, std::chrono::milliseconds hold,
               HeldLock kind = HeldLock::kWrite)
        : thread_([this, hostPath, hold, kind] { Hold(hostPath, hold, kind); }) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return tried_; });
    }
    ~LockHolder() {
        Release();
        thread_.join();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Locked() {
        std::lock_guard<std::mutex> guard(lock_);
        return locked_;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        release_ = true;
        changed_.notify_all();
    }

  private:
    void Hold(const std::string& hostPath, std::chrono::milliseconds hold, HeldLock kind) {
        UseProgramFolderSqlite();
        // Its own copies of the entry points: a manager that shuts down lets go of the binding
        // (the library itself stays loaded).
        const SqliteApi& api = SqliteApi::Instance();
        const auto exec = api.exec;
        const auto close = api.close;
        const std::u16string path = storage::ToUtf16(platform::Utf8ToWide(hostPath));
        sqlite3* db = nullptr;
        bool locked = api.open16(path.c_str(), &db) == 0;
        auto run = [&](const char* sql) {
            locked = locked && exec(db, sql, nullptr, nullptr, nullptr) == 0;
        };
        run("PRAGMA busy_timeout = 10000");
        switch (kind) {
            case HeldLock::kWrite:
                run("BEGIN IMMEDIATE");
                run("UPDATE Module SET Version = Version");
                break;
            case HeldLock::kRead:
                run("BEGIN");
                run("SELECT COUNT(*) FROM Module");
                break;
            case HeldLock::kExclusive:
                run("BEGIN EXCLUSIVE");
                break;
        }
        {
            std::unique_lock<std::mutex> guard(lock_);
            tried_ = true;
            locked_ = locked;
            changed_.notify_all();
            if (hold.count() == 0) {
                changed_.wait(guard, [&] { return release_; });
            } else {
                changed_.wait_for(guard, hold, [&] { return release_; });
            }
        }
        if (db != nullptr) {
            exec(db, "COMMIT", nullptr, nullptr, nullptr);
            close(db);
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool tried_ = false;
    bool locked_ = false;
    bool release_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace download::testing
