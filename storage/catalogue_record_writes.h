// How each import record becomes catalogue writes: the write command class of its
// insert-or-replace statement and of its delete statement, and the builders that append them.
// The update flows make one command per record (MakeWriteCommand); the import writer appends
// the rows of one kind to shared commands with the same builders, moving each record in. Used
// on the thread that builds the commands.
#pragma once

#include "storage/catalogue_commands.h"
#include "storage/catalogue_records.h"
#include "storage/catalogue_write_commands.h"

namespace storage {

template <typename Record>
struct RecordWrite;

template <>
struct RecordWrite<CatalogueSoftwareRecord> {
    using WriteCommand = CInsertSoftwareCommand;
    // The delete of a software row is a command of its own, one statement.
    using DeleteCommand = CDeleteSoftwareCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, CatalogueSoftwareRecord r);
    static HRESULT AddDelete(CDeleteSoftwareCommand& command, int id) {
        return command.Prepare(id);
    }
};

// A rating row is always an update of the software row; it has no action and no delete.
template <>
struct RecordWrite<SoftwareMarkRecord> {
    using WriteCommand = CUpdateSoftwareMarkCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, SoftwareMarkRecord r);
};

template <>
struct RecordWrite<SoftwareExpressionRecord> {
    using WriteCommand = CInsertSoftwareExpressionCommand;
    using DeleteCommand = CDeleteSoftwareExpressionCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, SoftwareExpressionRecord r);
    static HRESULT AddDelete(CCatalogueWriteCommand& command, int id) {
        return command.AddDeleteSoftwareExpression(id);
    }
};

template <>
struct RecordWrite<SoftverExpressionRecord> {
    using WriteCommand = CInsertSoftverExpressionCommand;
    using DeleteCommand = CDeleteSoftverExpressionCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, SoftverExpressionRecord r);
    static HRESULT AddDelete(CCatalogueWriteCommand& command, int id) {
        return command.AddDeleteSoftverExpression(id);
    }
};

template <>
struct RecordWrite<SoftwareVersionRecord> {
    using WriteCommand = CInsertSoftwareVersionCommand;
    using DeleteCommand = CDeleteSoftwareVersionCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, SoftwareVersionRecord r);
    static HRESULT AddDelete(CCatalogueWriteCommand& command, int id) {
        return command.AddDeleteSoftwareVersion(id);
    }
};

template <>
struct RecordWrite<SoftallCategoryRecord> {
    using WriteCommand = CInsertSoftallCategoryCommand;
    using DeleteCommand = CDeleteSoftallCategoryCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, SoftallCategoryRecord r);
    static HRESULT AddDelete(CCatalogueWriteCommand& command, int id) {
        return command.AddDeleteSoftallCategory(id);
    }
};

template <>
struct RecordWrite<MustInstallCategoryRecord> {
    using WriteCommand = CInsertMustInstallCategoryCommand;
    using DeleteCommand = CDeleteMustInstallCategoryCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, MustInstallCategoryRecord r);
    static HRESULT AddDelete(CCatalogueWriteCommand& command, int id) {
        return command.AddDeleteMustInstallCategory(id);
    }
};

template <>
struct RecordWrite<MustInstallSoftwareRecord> {
    using WriteCommand = CInsertMustInstallCategorySoftwareCommand;
    using DeleteCommand = CDeleteMustInstallCategorySoftwareCommand;
    static HRESULT AddWrite(CCatalogueWriteCommand& command, MustInstallSoftwareRecord r);
    static HRESULT AddDelete(CCatalogueWriteCommand& command, int id) {
        return command.AddDeleteMustInstallCategorySoftware(id);
    }
};

// The write command of one import row: the insert-or-replace (the rating update for a
// `SoftwareMarkRecord`) when its action is positive, otherwise the delete of its id. The
// caller owns the new command and submits it between a transaction's begin and commit;
// null when it cannot be made.
CCatalogueDbCommand* MakeWriteCommand(const CatalogueSoftwareRecord& record);
CCatalogueDbCommand* MakeWriteCommand(const SoftwareMarkRecord& record);
CCatalogueDbCommand* MakeWriteCommand(const SoftwareExpressionRecord& record);
CCatalogueDbCommand* MakeWriteCommand(const SoftverExpressionRecord& record);
CCatalogueDbCommand* MakeWriteCommand(const SoftwareVersionRecord& record);
CCatalogueDbCommand* MakeWriteCommand(const SoftallCategoryRecord& record);
CCatalogueDbCommand* MakeWriteCommand(const MustInstallCategoryRecord& record);
CCatalogueDbCommand* MakeWriteCommand(const MustInstallSoftwareRecord& record);

}  // namespace storage
