/*
 * Routes an import's catalogue writes through one transaction. Begin creates and begins it; each
 * insert or delete appends a statement to a single pending write command of one type, and Flush
 * hands that command to the hub once the type changes or it holds kRowsPerCommand rows. Commit
 * flushes the last batch and commits with a CImportCommitSink that gives the result, cookie, file
 * name and row count to the notify callback. Rollback drops the pending batch and rolls back. Both
 * end the transaction, and every write before Begin or after that end returns E_UNEXPECTED.
 */
#include "storage/import/transaction_import_writer.h"

#include <memory>
#include <new>
#include <utility>

#include "storage/catalogue_record_writes.h"
#include "storage/command_processor_hub.h"

namespace storage {

CImportCommitSink* CImportCommitSink::Create(Notify notify, DWORD cookie, std::wstring fileName,
                                             std::size_t rows) {
    // A failed allocation yields null, which Commit turns into E_OUTOFMEMORY.
    auto* sink =
        new (std::nothrow) CImportCommitSink(std::move(notify), cookie, std::move(fileName), rows);
    if (sink != nullptr) {
        // This is the caller's reference, which Commit adopts without adding another.
        sink->AddRef();
    }
    return sink;
}

CImportCommitSink::CImportCommitSink(Notify notify, DWORD cookie, std::wstring fileName,
                                     std::size_t rows)
    : notify_(std::move(notify)), cookie_(cookie), fileName_(std::move(fileName)), rows_(rows) {}

HRESULT CImportCommitSink::OnTransactionComplete(ICatalogueTransaction*, HRESULT hr,
                                                 std::uintptr_t) {
    // An empty callback is allowed; the result, failures included, is then dropped.
    if (notify_) {
        notify_(hr, cookie_, fileName_, rows_);
    }
    return S_OK;
}

CTransactionImportWriter::CTransactionImportWriter(CommandProcessorHub* hub,
                                                   CCatalogueDatabase* database,
                                                   CImportCommitSink::Notify notify)
    : hub_(hub), database_(database), notify_(std::move(notify)) {}

CTransactionImportWriter::~CTransactionImportWriter() = default;

HRESULT CTransactionImportWriter::Begin() {
    // A second Begin fails rather than replacing a transaction that is still open.
    if (transaction_) {
        return E_FAIL;
    }
    HRESULT hr = CCatalogueTransaction::CreateInstance(hub_, database_, transaction_.put());
    if (FAILED(hr)) {
        return hr;
    }
    hr = transaction_->Begin(nullptr, 0);
    if (FAILED(hr)) {
        // A transaction that failed to begin is dropped, so later writes return E_UNEXPECTED
        // instead of writing into it.
        transaction_.reset();
    }
    return hr;
}

HRESULT CTransactionImportWriter::SubmitCommand(std::unique_ptr<Command> command) {
    // A command no queue takes (S_FALSE) is freed when `command` goes out of scope.
    const HRESULT hr = hub_->Submit(command);
    // S_FALSE means no queue took the command, so its rows were not written and the import must
    // fail.
    if (hr == S_FALSE) {
        return E_FAIL;
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CTransactionImportWriter::Flush() {
    // The count is reset even with nothing pending, so the next Add starts from zero.
    pendingRows_ = 0;
    if (pending_ == nullptr) {
        return S_OK;
    }
    return SubmitCommand(std::move(pending_));
}

template <typename T, typename Build>
HRESULT CTransactionImportWriter::Add(Build build) {
    if (!transaction_) {
        return E_UNEXPECTED;
    }
    // The cast is null when nothing is pending or the pending command is of another type. With 256
    // rows pending, the next Add flushes, makes a new T, and the count goes 0 then 1.
    T* command = dynamic_cast<T*>(pending_.get());
    if (command == nullptr || pendingRows_ >= kRowsPerCommand) {
        HRESULT hr = Flush();
        if (FAILED(hr)) {
            return hr;
        }
        command = new (std::nothrow) T;
        if (command == nullptr) {
            return E_OUTOFMEMORY;
        }
        pending_.reset(command);
    }
    const HRESULT hr = build(*command);
    // A failed build leaves the row uncounted, but the command stays pending with its earlier
    // rows.
    if (SUCCEEDED(hr)) {
        ++pendingRows_;
    }
    return hr;
}

template <typename Record>
HRESULT CTransactionImportWriter::WriteRecord(Record&& r) {
    using Write = RecordWrite<Record>;
    // The lambda holds `r` by reference, which is sound because Add calls it before returning.
    return Add<typename Write::WriteCommand>(
        [&](CCatalogueWriteCommand& c) { return Write::AddWrite(c, std::move(r)); });
}

template <typename Record>
HRESULT CTransactionImportWriter::DeleteRow(int id) {
    using Write = RecordWrite<Record>;
    return Add<typename Write::DeleteCommand>(
        [&](CCatalogueWriteCommand& c) { return Write::AddDelete(c, id); });
}

HRESULT CTransactionImportWriter::InsertSoftware(CatalogueSoftwareRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::DeleteSoftware(int softwareId) {
    using Write = RecordWrite<CatalogueSoftwareRecord>;
    if (!transaction_) {
        return E_UNEXPECTED;
    }
    // The delete-software command holds one statement of its own; order is kept.
    HRESULT hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    // This command is submitted at once on its own and never becomes `pending_`.
    auto command = std::unique_ptr<Write::DeleteCommand>(new (std::nothrow) Write::DeleteCommand);
    if (command == nullptr) {
        return E_OUTOFMEMORY;
    }
    hr = Write::AddDelete(*command, softwareId);
    if (FAILED(hr)) {
        return hr;
    }
    return SubmitCommand(std::move(command));
}

HRESULT CTransactionImportWriter::UpdateSoftwareMark(SoftwareMarkRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::InsertSoftwareExpression(SoftwareExpressionRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::DeleteSoftwareExpression(int id) {
    return DeleteRow<SoftwareExpressionRecord>(id);
}

HRESULT CTransactionImportWriter::InsertSoftverExpression(SoftverExpressionRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::DeleteSoftverExpression(int id) {
    return DeleteRow<SoftverExpressionRecord>(id);
}

HRESULT CTransactionImportWriter::InsertSoftwareVersion(SoftwareVersionRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::DeleteSoftwareVersion(int id) {
    return DeleteRow<SoftwareVersionRecord>(id);
}

HRESULT CTransactionImportWriter::InsertSoftallCategory(SoftallCategoryRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::DeleteSoftallCategory(int id) {
    return DeleteRow<SoftallCategoryRecord>(id);
}

HRESULT CTransactionImportWriter::InsertMustInstallCategory(MustInstallCategoryRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::DeleteMustInstallCategory(int id) {
    return DeleteRow<MustInstallCategoryRecord>(id);
}

HRESULT CTransactionImportWriter::InsertMustInstallSoftware(MustInstallSoftwareRecord&& r) {
    return WriteRecord(std::move(r));
}

HRESULT CTransactionImportWriter::DeleteMustInstallSoftware(int id) {
    return DeleteRow<MustInstallSoftwareRecord>(id);
}

HRESULT CTransactionImportWriter::Commit(DWORD cookie, const std::wstring& fileName,
                                         std::size_t rows) {
    if (!transaction_) {
        return E_UNEXPECTED;
    }
    HRESULT hr = Flush();
    if (FAILED(hr)) {
        // Rolling back also discards the pending batch and ends the transaction, so a failed
        // Commit leaves the writer ready for Begin.
        Rollback();
        return hr;
    }
    const auto sink = platform::com_ptr<CImportCommitSink>::adopt(
        CImportCommitSink::Create(notify_, cookie, fileName, rows));
    if (!sink) {
        Rollback();
        return E_OUTOFMEMORY;
    }
    // The sink receives the commit's result later, through OnTransactionComplete.
    hr = transaction_->Commit(sink.get(), 0);
    if (FAILED(hr)) {
        // Released while begun, the transaction would commit what was written so far.
        Rollback();
        return hr;
    }
    // Only a successful commit releases the transaction here; its outcome arrives through the
    // sink.
    transaction_.reset();
    return hr;
}

HRESULT CTransactionImportWriter::Rollback() {
    // The batch is cleared even when no transaction is open, but that case still reports
    // E_UNEXPECTED.
    pending_.reset();
    pendingRows_ = 0;
    if (!transaction_) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = transaction_->Rollback(nullptr, 0);
    // The transaction is released even when the rollback failed, so the writer always ends up
    // idle.
    transaction_.reset();
    return hr;
}

}  // namespace storage
