// The write journal records what has not reached the file for good: kept writes in order, and
// the writes run inside a transaction, given back by its rollback (those kept from before it
// go back to the front of the kept writes) and kept again, ahead of later ones, when it is
// lost.
#include "storage/write_journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using storage::CommandBatch;
using storage::RecordSet;
using storage::WriteJournal;

// Statements below 100 write.
bool Writes(std::uint32_t id) {
    return id < 100;
}

// A batch of statements `ids`.
struct Batch : CommandBatch {
    explicit Batch(std::vector<std::uint32_t> ids) {
        for (std::uint32_t id : ids) {
            AddRecordSet(new RecordSet(id));
        }
    }
};

// The first statement of each kept batch, front to back; the journal is emptied.
std::vector<std::uint32_t> Drain(WriteJournal& journal) {
    std::vector<std::uint32_t> ids;
    while (const WriteJournal::Batch* front = journal.Front()) {
        ids.push_back(front->writes.front()->StatementId());
        journal.PopFront(false);
    }
    return ids;
}

TEST(WriteJournalTest, KeepsOnlyWritesInOrderWithTheirFailure) {
    WriteJournal journal(L"Test", &Writes);
    journal.Keep(Batch({100}), E_FAIL);  // reads only: nothing kept, the failure told
    EXPECT_EQ(journal.KeptCount(), 0u);
    EXPECT_EQ(journal.Failure(), E_FAIL);
    journal.Keep(Batch({1, 100}), E_FAIL);
    journal.Keep(Batch({2}), E_FAIL);
    EXPECT_EQ(journal.KeptCount(), 2u);
    EXPECT_EQ(journal.Front()->writes.size(), 1u);
    EXPECT_EQ(Drain(journal), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(journal.Failure(), S_OK);
}

TEST(WriteJournalTest, ALostTransactionKeepsWhatRanInsideItAheadOfLaterWrites) {
    WriteJournal journal(L"Test", &Writes);
    journal.OnStep(7, true, false, S_OK, true);
    journal.NoteRanInTransaction(Batch({1}));
    journal.NoteRanInTransaction(Batch({2}));
    journal.Keep(Batch({3}), E_OUTOFMEMORY);
    journal.OnStep(7, false, true, E_FAIL, false);  // its commit failed
    EXPECT_FALSE(journal.HasOpenTransactions());
    EXPECT_EQ(journal.Failure(), E_OUTOFMEMORY);  // the first cause stays
    EXPECT_EQ(Drain(journal), (std::vector<std::uint32_t>{1, 2, 3}));
    // A later step of the lost transaction changes nothing.
    journal.OnStep(7, false, true, E_FAIL, false);
    EXPECT_EQ(journal.KeptCount(), 0u);
}

TEST(WriteJournalTest, ARollbackTakesItsOwnWritesBackAndGivesBackThoseKeptBeforeIt) {
    WriteJournal journal(L"Test", &Writes);
    journal.Keep(Batch({1}), E_FAIL);  // kept before the transaction
    journal.OnStep(7, true, false, S_OK, true);
    journal.PopFront(true);  // ran inside it
    journal.NoteRanInTransaction(Batch({2}));
    journal.Keep(Batch({3}), E_FAIL);  // its own, kept
    journal.OnStep(7, false, false, S_OK, false);
    EXPECT_EQ(Drain(journal), (std::vector<std::uint32_t>{1}));
    // A commit that ends every transaction forgets what ran inside them.
    journal.OnStep(8, true, false, S_OK, true);
    journal.NoteRanInTransaction(Batch({4}));
    journal.OnStep(8, false, true, S_OK, false);
    journal.Lose(E_FAIL);
    EXPECT_EQ(journal.KeptCount(), 0u);
}

// A savepoint's end ends every savepoint begun after it: their starts are forgotten with its
// own, so a late end of theirs takes nothing back and a later begin of theirs starts clean.
TEST(WriteJournalTest, AnEndForgetsTheTransactionsBegunAfterIt) {
    WriteJournal journal(L"Test", &Writes);
    journal.OnStep(6, true, false, S_OK, true);
    journal.OnStep(7, true, false, S_OK, true);
    journal.OnStep(8, true, false, S_OK, true);
    journal.NoteRanInTransaction(Batch({1}));
    journal.OnStep(7, false, true, S_OK, true);   // released, and 8's savepoint with it
    journal.OnStep(8, false, false, S_OK, true);  // a late rollback of 8: nothing taken back
    journal.OnStep(8, true, false, S_OK, true);
    journal.NoteRanInTransaction(Batch({2}));
    journal.OnStep(6, false, true, E_FAIL, false);  // the outermost commit failed
    EXPECT_FALSE(journal.HasOpenTransactions());
    EXPECT_EQ(Drain(journal), (std::vector<std::uint32_t>{1, 2}));
}

TEST(WriteJournalTest, DropGivesUpEverything) {
    WriteJournal journal(L"Test", &Writes);
    journal.Keep(Batch({1}), E_FAIL);
    journal.OnStep(7, true, false, S_OK, true);
    journal.NoteRanInTransaction(Batch({2}));
    EXPECT_EQ(journal.Drop(), 1u);
    EXPECT_EQ(journal.Failure(), S_OK);
    EXPECT_FALSE(journal.HasOpenTransactions());
    journal.Lose(E_FAIL);
    EXPECT_EQ(journal.KeptCount(), 0u);
}

}  // namespace
