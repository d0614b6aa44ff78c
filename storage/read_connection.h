// Reading a large query in parts at once. `ReadConnection` is a second, read-only connection
// to a database's file for use on another thread; the database's Interrupt reaches it while
// it is open. `ScansInRowIdOrder` tells whether a query's outermost loop is a plain scan of
// one table, so that its rows come in that table's row-id order and the rows of consecutive
// row-id ranges, read one after the other, are the query's rows in its own order.
// `RowIdSpan` gives a table's first and last row id.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;

namespace storage {

class Database;
class RecordSet;

class ReadConnection {
  public:
    // Opens the database's file read-only; IsOpen tells whether it did. Only for a file
    // that needs no key, and only while the database's own connection writes nothing that
    // it has not committed (see Database::InTransaction).
    explicit ReadConnection(Database& database);
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;
    ~ReadConnection();

    bool IsOpen() const { return handle_ != nullptr; }

    // Runs the query `sql` (expanded text) with `first` bound to ?1 and `last` to ?2, handing
    // each row to `into` as it is read; true when every row was read. On the thread that
    // uses the connection.
    bool ReadRange(std::wstring_view sql, std::int64_t first, std::int64_t last, RecordSet& into);
    // The SQLite result code of the last failure.
    int ResultCode() const { return resultCode_; }
    // Whether the database was interrupted while the connection was open.
    bool WasInterrupted() const { return interrupted_.load(std::memory_order_relaxed); }

  private:
    friend class Database;
    // Any thread, under the database's lock of its readers.
    void Interrupt();

    Database& database_;
    sqlite3* handle_ = nullptr;
    int resultCode_ = 0;
    bool cacheSet_ = false;
    std::atomic<bool> interrupted_{false};
};

// Whether the outermost loop of the query `sql` on `handle` is a full scan of the table
// named `alias` in the query (in row-id order, through no index).
bool ScansInRowIdOrder(sqlite3* handle, std::wstring_view sql, std::wstring_view alias);

// The first and last row id of the stored table `table`; nothing when it is empty or
// cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> RowIdSpan(sqlite3* handle,
                                                               std::wstring_view table);

}  // namespace storage
