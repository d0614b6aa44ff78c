#include "storage/import/transaction_import_writer.h"

#include <memory>
#include <new>

#include "storage/catalogue_commands.h"
#include "storage/catalogue_write_commands.h"
#include "storage/command_processor_hub.h"

namespace storage {

CImportCommitSink* CImportCommitSink::Create(Notify notify, DWORD cookie, std::wstring fileName) {
    return new (std::nothrow) CImportCommitSink(std::move(notify), cookie, std::move(fileName));
}

CImportCommitSink::CImportCommitSink(Notify notify, DWORD cookie, std::wstring fileName)
    : notify_(std::move(notify)), cookie_(cookie), fileName_(std::move(fileName)) {}

HRESULT CImportCommitSink::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_ICatalogueCommitSink) {
        *object = static_cast<ICatalogueTransactionSink*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CImportCommitSink::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&references_));
}

ULONG CImportCommitSink::Release() {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
        delete this;
    }
    return static_cast<ULONG>(left);
}

HRESULT CImportCommitSink::OnTransactionComplete(ICatalogueTransaction*, HRESULT hr,
                                                 std::uintptr_t) {
    if (notify_) {
        notify_(hr, cookie_, fileName_);
    }
    return S_OK;
}

CTransactionImportWriter::CTransactionImportWriter(CommandProcessorHub* hub,
                                                   CCatalogueDatabase* database,
                                                   CImportCommitSink::Notify notify)
    : hub_(hub), database_(database), notify_(std::move(notify)) {}

CTransactionImportWriter::~CTransactionImportWriter() {
    if (transaction_ != nullptr) {
        transaction_->Release();
    }
}

HRESULT CTransactionImportWriter::Begin() {
    if (transaction_ != nullptr) {
        return E_FAIL;
    }
    HRESULT hr = CCatalogueTransaction::CreateInstance(hub_, database_, &transaction_);
    if (FAILED(hr)) {
        return hr;
    }
    hr = transaction_->Begin(nullptr, 0);
    if (FAILED(hr)) {
        transaction_->Release();
        transaction_ = nullptr;
    }
    return hr;
}

HRESULT CTransactionImportWriter::SubmitCommand(Command* command) {
    const HRESULT hr = hub_->Submit(command);
    if (hr == S_FALSE) {
        // No queue took it: it is still ours.
        delete command;
        return E_FAIL;
    }
    // Taken, or deleted by the hub on failure.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CTransactionImportWriter::Flush() {
    pendingRows_ = 0;
    if (pending_ == nullptr) {
        return S_OK;
    }
    return SubmitCommand(pending_.release());
}

template <typename T, typename Build>
HRESULT CTransactionImportWriter::Add(Build build) {
    if (transaction_ == nullptr) {
        return E_UNEXPECTED;
    }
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
    if (SUCCEEDED(hr)) {
        ++pendingRows_;
    }
    return hr;
}

HRESULT CTransactionImportWriter::InsertSoftware(const CatalogueSoftwareRecord& r) {
    return Add<CInsertSoftwareCommand>([&](CInsertSoftwareCommand& c) {
        return c.AddInsertSoftware(
            r.software_id, r.software_name, r.software_language, r.software_flag,
            r.software_category_id, r.software_panel, r.software_updateto,
            r.software_getversion_type, r.software_getversion_path, r.software_getversion_key,
            r.software_getversion_extract, r.software_getversion_format, r.software_getversion_verb,
            r.software_base_edition, r.software_summary, r.software_helpstring, r.software_logourl,
            r.software_score, r.software_praise, r.software_medium, r.software_criticize,
            r.software_priority);
    });
}

HRESULT CTransactionImportWriter::DeleteSoftware(int softwareId) {
    if (transaction_ == nullptr) {
        return E_UNEXPECTED;
    }
    // The delete-software command holds one statement of its own; order is kept.
    HRESULT hr = Flush();
    if (FAILED(hr)) {
        return hr;
    }
    auto* command = new (std::nothrow) CDeleteSoftwareCommand;
    if (command == nullptr) {
        return E_OUTOFMEMORY;
    }
    hr = command->Prepare(softwareId);
    if (FAILED(hr)) {
        delete command;
        return hr;
    }
    return SubmitCommand(command);
}

HRESULT CTransactionImportWriter::UpdateSoftwareMark(const SoftwareMarkRecord& r) {
    return Add<CUpdateSoftwareMarkCommand>([&](CUpdateSoftwareMarkCommand& c) {
        return c.AddUpdateSoftwareMark(r.score, r.praise, r.medium, r.criticize, r.software_id);
    });
}

HRESULT CTransactionImportWriter::InsertSoftwareExpression(const SoftwareExpressionRecord& r) {
    return Add<CInsertSoftwareExpressionCommand>([&](CInsertSoftwareExpressionCommand& c) {
        return c.AddInsertSoftwareExpression(r.softexp_id, r.softexp_type, r.softexp_path,
                                             r.softexp_key, r.softexp_extract, r.softexp_format,
                                             r.softexp_verb, r.softexp_operation, r.softexp_value,
                                             r.softexp_group, r.softexp_software_id);
    });
}

HRESULT CTransactionImportWriter::DeleteSoftwareExpression(int id) {
    return Add<CDeleteSoftwareExpressionCommand>(
        [&](CDeleteSoftwareExpressionCommand& c) { return c.AddDeleteSoftwareExpression(id); });
}

HRESULT CTransactionImportWriter::InsertSoftverExpression(const SoftverExpressionRecord& r) {
    return Add<CInsertSoftverExpressionCommand>([&](CInsertSoftverExpressionCommand& c) {
        return c.AddInsertSoftverExpression(
            r.softverexp_id, r.softverexp_type, r.softverexp_path, r.softverexp_key,
            r.softverexp_extract, r.softverexp_format, r.softverexp_verb, r.softverexp_operation,
            r.softverexp_flag, r.softverexp_value, r.softverexp_group, r.softverexp_softverid);
    });
}

HRESULT CTransactionImportWriter::DeleteSoftverExpression(int id) {
    return Add<CDeleteSoftverExpressionCommand>(
        [&](CDeleteSoftverExpressionCommand& c) { return c.AddDeleteSoftverExpression(id); });
}

HRESULT CTransactionImportWriter::InsertSoftwareVersion(const SoftwareVersionRecord& r) {
    return Add<CInsertSoftwareVersionCommand>([&](CInsertSoftwareVersionCommand& c) {
        return c.AddInsertSoftwareVersion(
            r.softver_id, r.softver_software_id, r.softver_name, r.softver_introduce,
            r.softver_revision, r.softver_version, r.softver_preverid, r.softver_porperty,
            r.softver_systems, r.softver_downloadtimes, r.softver_filecid, r.softver_filesize,
            r.softver_downloadurl, r.softver_updatetime, r.softver_normalinstallcmd,
            r.softver_slientinstallcmd);
    });
}

HRESULT CTransactionImportWriter::DeleteSoftwareVersion(int id) {
    return Add<CDeleteSoftwareVersionCommand>(
        [&](CDeleteSoftwareVersionCommand& c) { return c.AddDeleteSoftwareVersion(id); });
}

HRESULT CTransactionImportWriter::InsertSoftallCategory(const SoftallCategoryRecord& r) {
    return Add<CInsertSoftallCategoryCommand>([&](CInsertSoftallCategoryCommand& c) {
        return c.AddInsertSoftallCategory(r.softall_category_id, r.softall_category_name,
                                          r.softall_category_parent, r.softall_category_order,
                                          r.softall_software_num);
    });
}

HRESULT CTransactionImportWriter::DeleteSoftallCategory(int id) {
    return Add<CDeleteSoftallCategoryCommand>(
        [&](CDeleteSoftallCategoryCommand& c) { return c.AddDeleteSoftallCategory(id); });
}

HRESULT CTransactionImportWriter::InsertMustInstallCategory(const MustInstallCategoryRecord& r) {
    return Add<CInsertMustInstallCategoryCommand>([&](CInsertMustInstallCategoryCommand& c) {
        return c.AddInsertMustInstallCategory(r.mustinst_category_id, r.mustinst_category_name,
                                              r.mustinst_category_parent,
                                              r.mustinst_category_order);
    });
}

HRESULT CTransactionImportWriter::DeleteMustInstallCategory(int id) {
    return Add<CDeleteMustInstallCategoryCommand>(
        [&](CDeleteMustInstallCategoryCommand& c) { return c.AddDeleteMustInstallCategory(id); });
}

HRESULT CTransactionImportWriter::InsertMustInstallSoftware(const MustInstallSoftwareRecord& r) {
    return Add<CInsertMustInstallCategorySoftwareCommand>(
        [&](CInsertMustInstallCategorySoftwareCommand& c) {
            return c.AddInsertMustInstallCategorySoftware(r.softcateg_id, r.softcateg_category_id,
                                                          r.softcateg_software_id,
                                                          r.softcateg_software_order);
        });
}

HRESULT CTransactionImportWriter::DeleteMustInstallSoftware(int id) {
    return Add<CDeleteMustInstallCategorySoftwareCommand>(
        [&](CDeleteMustInstallCategorySoftwareCommand& c) {
            return c.AddDeleteMustInstallCategorySoftware(id);
        });
}

HRESULT CTransactionImportWriter::Commit(DWORD cookie, const std::wstring& fileName) {
    if (transaction_ == nullptr) {
        return E_UNEXPECTED;
    }
    HRESULT hr = Flush();
    if (FAILED(hr)) {
        Rollback();
        return hr;
    }
    CImportCommitSink* sink = CImportCommitSink::Create(notify_, cookie, fileName);
    if (sink == nullptr) {
        Rollback();
        return E_OUTOFMEMORY;
    }
    hr = transaction_->Commit(sink, 0);
    sink->Release();
    if (FAILED(hr)) {
        // Released while begun, the transaction would commit what was written so far.
        Rollback();
    }
    return hr;
}

HRESULT CTransactionImportWriter::Rollback() {
    pending_.reset();
    pendingRows_ = 0;
    if (transaction_ == nullptr) {
        return E_UNEXPECTED;
    }
    return transaction_->Rollback(nullptr, 0);
}

}  // namespace storage
