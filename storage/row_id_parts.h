// Reading a table's rows in row-id parts at once. `PlanRowIdParts` tells whether a query can be
// read that way (its outermost loop scans one table in row-id order, the database holds no
// transaction, the table is wide enough) and cuts the table's row ids into consecutive
// ranges; `ReadInRowIdParts` reads the query's ranged form over them, each range on a
// read-only connection and a thread of its own, so that the parts, taken in range order, are
// the query's rows in its own order. `ThreadJoiner` joins every thread it started, however
// the scope that holds it ends. Used on the thread that owns the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace storage {

class Database;
class RecordSet;

// The row ids `first` to `last` of one part.
struct RowIdRange {
    std::int64_t first;
    std::int64_t last;
    bool operator==(const RowIdRange&) const = default;
};

// The query a read in parts runs: `whole` as it stands and `ranged` with ?1 and ?2 bound to
// the first and last row id of a part, both expanded; `alias` is the name the query gives
// the table it scans, `table` that table's stored name.
struct RowIdPartsQuery {
    std::wstring_view whole;
    std::wstring_view ranged;
    std::wstring_view alias;
    std::wstring_view table;
};

// At most `maxParts` consecutive ranges of at least `minRows` row ids each that cover `span`
// (its first and last row id) once; the last takes what the division leaves. Fewer than two
// when the span is too narrow to be worth cutting. Row ids may lie anywhere in the 64-bit
// range.
std::vector<RowIdRange> SplitRowIds(std::pair<std::int64_t, std::int64_t> span,
                                    std::uint64_t maxParts, std::uint64_t minRows);

// The ranges to read `query` in, at most `maxParts` and no more than the processors this
// process may run on; empty when it is not to be read in parts: the database holds a
// transaction (a read-only connection would not see it), the query's rows do not come in
// the table's row-id order, the table is empty or unreadable, or it is too narrow.
std::vector<RowIdRange> PlanRowIdParts(Database& database, const RowIdPartsQuery& query,
                                       std::uint64_t maxParts, std::uint64_t minRows);

// Runs functions on threads of their own and joins every one it started when Join is
// called or it is destroyed. What a function throws is kept and rethrown by Join once every
// thread has ended.
class ThreadJoiner {
  public:
    ThreadJoiner();
    ThreadJoiner(const ThreadJoiner&) = delete;
    ThreadJoiner& operator=(const ThreadJoiner&) = delete;
    // Joins what is still running; keeps quiet about what the threads threw.
    ~ThreadJoiner();

    // Starts `run` on a thread of its own; false when no thread could be started (`run` did
    // not run).
    bool Start(std::function<void()> run);
    // Waits for every started thread, then rethrows the first exception one of them threw
    // (in the order they were started).
    void Join();

  private:
    struct Job;
    void Wait() noexcept;
    std::vector<std::unique_ptr<Job>> jobs_;
};

// How a read in parts ended.
enum class PartsRead {
    kRead,         // every part read all its rows
    kFailed,       // a connection did not open or a part stopped (a lock held elsewhere, a
                   // damaged page): the caller reads the query another way
    kInterrupted,  // the database was interrupted while the parts were read
};

// Reads `ranged` (expanded text, ?1 and ?2 a range's first and last row id) over `ranges`
// at once: range i's rows go to `into[i]` as they are read, then `done(i)`, when given,
// runs on the same thread. Range 0 is read on this thread, each other on a thread of its
// own (one whose thread cannot be started is read here afterwards), every one on a
// read-only connection of its own. Every started thread is joined before this returns or
// throws; what a part throws reaches the caller, the first part's own before the others'.
PartsRead ReadInRowIdParts(Database& database, std::wstring_view ranged,
                           const std::vector<RowIdRange>& ranges,
                           const std::vector<RecordSet*>& into,
                           const std::function<void(std::size_t)>& done = {});

}  // namespace storage
