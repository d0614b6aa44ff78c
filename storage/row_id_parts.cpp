/*
 * Decides whether a query can be read in row-id parts and reads it that way. PlanRowIdParts checks
 * the processor count, the open transaction and the query plan before reading the table's row-id
 * span, and SplitRowIds cuts that span into ranges. ReadInRowIdParts opens one read-only
 * connection per range, starts a thread for each range after the first through ThreadJoiner, reads
 * range 0 on the calling thread, then joins and sums up the outcome.
 */
#include "storage/row_id_parts.h"

#include <algorithm>
#include <bit>
#include <string>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/unique_handle.h"
#include "storage/database.h"
#include "storage/read_connection.h"
#include "storage/record_set.h"

namespace storage {

namespace {

// The processors this process may run on; a mask that cannot be read counts every online one.
std::uint64_t UsableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        // Counts the set bits of the affinity mask; a zero mask falls through to the system's
        // processor count.
        return static_cast<std::uint64_t>(std::popcount(process));
    }
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

}  // namespace

std::vector<RowIdRange> SplitRowIds(std::pair<std::int64_t, std::int64_t> span,
                                    std::uint64_t maxParts, std::uint64_t minRows) {
    // Row ids may be anywhere in the 64-bit range: the arithmetic wraps on purpose.
    const std::uint64_t width =
        static_cast<std::uint64_t>(span.second) - static_cast<std::uint64_t>(span.first);
    // Example: span 1 to 1000 with maxParts 4 and minRows 100 gives width 999, count min(4, 9) = 4
    // and step 249, so the ranges are 1-249, 250-498, 499-747 and 748-1000, the last taking the
    // remainder.
    const std::uint64_t count = minRows == 0 ? maxParts : std::min(maxParts, width / minRows);
    std::vector<RowIdRange> ranges;
    // A span whose last id lies before its first yields nothing, even though its wrapped width may
    // be large.
    if (count < 2 || span.second < span.first) {
        return ranges;
    }
    const std::uint64_t step = width / count;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t first = static_cast<std::uint64_t>(span.first) + i * step;
        const std::uint64_t last =
            i + 1 == count ? static_cast<std::uint64_t>(span.second) : first + step - 1;
        ranges.push_back({static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)});
    }
    return ranges;
}

std::vector<RowIdRange> PlanRowIdParts(Database& database, const RowIdPartsQuery& query,
                                       std::uint64_t maxParts, std::uint64_t minRows) {
    const std::uint64_t count = std::min(UsableProcessors(), maxParts);
    // The cheap checks go first; the row-id span is read only once the query is known to scan in
    // row-id order.
    if (count < 2 || database.InTransaction() ||
        !ScansInRowIdOrder(database.Handle(), query.whole, query.alias)) {
        return {};
    }
    const auto span = RowIdSpan(database.Handle(), query.table);
    if (!span) {
        return {};
    }
    return SplitRowIds(*span, count, minRows);
}

struct ThreadJoiner::Job {
    std::function<void()> run;
    std::exception_ptr error;
    platform::unique_handle thread;

    static DWORD WINAPI Entry(LPVOID self) {
        auto* const job = static_cast<Job*>(self);
        try {
            // Everything run throws is caught here and kept, so nothing leaves the thread's entry
            // and Join can rethrow it on the caller's thread.
            job->run();
        } catch (...) {
            job->error = std::current_exception();
        }
        return 0;
    }
};

ThreadJoiner::ThreadJoiner() = default;

ThreadJoiner::~ThreadJoiner() {
    Wait();
}

bool ThreadJoiner::Start(std::function<void()> run) {
    auto job = std::make_unique<Job>();
    job->run = std::move(run);
    // The thread gets the Job's address; the Job lives behind a unique_ptr, so it stays put when
    // jobs_ grows. When no thread starts, the Job and its run are destroyed without running.
    job->thread.reset(CreateThread(nullptr, 0, &Job::Entry, job.get(), 0, nullptr));
    if (!job->thread) {
        return false;
    }
    jobs_.push_back(std::move(job));
    return true;
}

void ThreadJoiner::Wait() noexcept {
    for (const auto& job : jobs_) {
        if (job->thread) {
            WaitForSingleObject(job->thread.get(), INFINITE);
            // Resetting the handle lets a later Wait, such as the destructor's after Join, skip
            // this thread.
            job->thread.reset();
        }
    }
}

void ThreadJoiner::Join() {
    Wait();
    for (const auto& job : jobs_) {
        if (job->error) {
            // exchange clears the kept exception, so it is rethrown only once.
            std::exception_ptr error = std::exchange(job->error, nullptr);
            std::rethrow_exception(error);
        }
    }
}

PartsRead ReadInRowIdParts(Database& database, std::wstring_view ranged,
                           const std::vector<RowIdRange>& ranges,
                           const std::vector<RecordSet*>& into,
                           const std::function<void(std::size_t)>& done) {
    if (ranges.empty() || into.size() != ranges.size()) {
        return PartsRead::kFailed;
    }
    // Every connection is open before any part is read: one that cannot be opened leaves the
    // whole read to the caller, with nothing read.
    std::vector<std::unique_ptr<ReadConnection>> connections;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        connections.push_back(std::make_unique<ReadConnection>(database));
        if (!connections.back()->IsOpen()) {
            return PartsRead::kFailed;
        }
    }
    const std::wstring sql(ranged);
    // The flags are chars, not vector<bool>, so threads writing different parts write separate
    // memory locations.
    std::vector<char> read(ranges.size(), 0);
    auto readPart = [&](std::size_t i) {
        read[i] = connections[i]->ReadRange(sql, ranges[i].first, ranges[i].last, *into[i]);
        if (done) {
            done(i);
        }
    };
    std::vector<std::size_t> here;
    {
        // Declared after what the parts use, so it joins them before any of it goes.
        ThreadJoiner threads;
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (!threads.Start([&readPart, i] { readPart(i); })) {
                here.push_back(i);
            }
        }
        readPart(0);
        for (const std::size_t i : here) {
            readPart(i);
        }
        threads.Join();
    }
    bool all = true;
    bool interrupted = false;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        all = all && read[i] != 0;
        interrupted = interrupted || connections[i]->WasInterrupted();
    }
    // An interrupt on any connection outranks a failed part, so the caller learns of it first.
    if (interrupted) {
        return PartsRead::kInterrupted;
    }
    return all ? PartsRead::kRead : PartsRead::kFailed;
}

}  // namespace storage
