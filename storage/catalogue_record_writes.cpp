/*
 * Turns each kind of catalogue record into a new command object that the caller takes ownership
 * of. Most MakeWriteCommand overloads go through MakeRowCommand, which picks a delete command
 * keyed by the record's id when its action is not a write action, and otherwise a write command
 * filled by that record type's RecordWrite<...>::AddWrite. Build allocates the command and hands
 * it over only if filling it succeeded, so a caller gets either a filled command or null. Software
 * mark records skip that choice and always become a write.
 */
#include "storage/catalogue_record_writes.h"

#include <memory>
#include <new>

namespace storage {

namespace {

// A new command of class T filled by `fill`; null when either fails.
template <typename T, typename Filler>
CCatalogueDbCommand* Build(Filler fill) {
    // nothrow new gives null instead of throwing when memory runs out; if fill then fails,
    // unique_ptr deletes the command, so no half-filled command ever escapes.
    std::unique_ptr<T> command(new (std::nothrow) T);
    if (command == nullptr || FAILED(fill(*command))) {
        return nullptr;
    }
    // From here the caller owns the command and must free it.
    return command.release();
}

template <typename Record>
CCatalogueDbCommand* MakeRowCommand(const Record& r) {
    using Write = RecordWrite<Record>;
    // Records whose action is not a write action are reduced to a delete by r.id; none of their
    // other fields is read.
    if (!IsWriteAction(r.action)) {
        return Build<typename Write::DeleteCommand>(
            [&](typename Write::DeleteCommand& c) { return Write::AddDelete(c, r.id); });
    }
    // The lambda is called with a T&, so the write command class must bind to
    // CCatalogueWriteCommand&, its own class or a class derived from it.
    return Build<typename Write::WriteCommand>(
        [&](CCatalogueWriteCommand& c) { return Write::AddWrite(c, r); });
}

}  // namespace

// The record arrives by value, so its strings can be handed on with std::move without touching the
// caller's record, which MakeRowCommand holds only as const.
HRESULT RecordWrite<CatalogueSoftwareRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                       CatalogueSoftwareRecord r) {
    return c.AddInsertSoftware(r.id, std::move(r.name), r.language, r.flag, r.category_id,
                               std::move(r.panel), r.updateto, std::move(r.getversion_type),
                               std::move(r.getversion_path), std::move(r.getversion_key),
                               std::move(r.getversion_extract), std::move(r.getversion_format),
                               std::move(r.getversion_verb), std::move(r.base_edition),
                               std::move(r.summary), std::move(r.helpstring), std::move(r.logourl),
                               r.score, r.praise, r.medium, r.criticize, r.priority);
}

HRESULT RecordWrite<SoftwareMarkRecord>::AddWrite(CCatalogueWriteCommand& c, SoftwareMarkRecord r) {
    // An update rather than an insert: it carries the four mark counts and finds its row by
    // software_id, which goes last.
    return c.AddUpdateSoftwareMark(r.score, r.praise, r.medium, r.criticize, r.software_id);
}

HRESULT RecordWrite<SoftwareExpressionRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                        SoftwareExpressionRecord r) {
    return c.AddInsertSoftwareExpression(
        r.id, std::move(r.type), std::move(r.path), std::move(r.key), std::move(r.extract),
        std::move(r.format), std::move(r.verb), std::move(r.operation), std::move(r.value), r.group,
        r.software_id);
}

HRESULT RecordWrite<SoftverExpressionRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                       SoftverExpressionRecord r) {
    return c.AddInsertSoftverExpression(r.id, std::move(r.type), std::move(r.path),
                                        std::move(r.key), std::move(r.extract), std::move(r.format),
                                        std::move(r.verb), std::move(r.operation), r.flag,
                                        std::move(r.value), r.group, r.softverid);
}

HRESULT RecordWrite<SoftwareVersionRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                     SoftwareVersionRecord r) {
    // The fields go in the order AddInsertSoftwareVersion takes them, not the record's order; a
    // swap of two same-typed arguments would still compile.
    return c.AddInsertSoftwareVersion(
        r.id, r.software_id, std::move(r.name), std::move(r.introduce), std::move(r.revision),
        std::move(r.version), r.preverid, r.porperty, r.systems, r.downloadtimes,
        std::move(r.filecid), r.filesize, std::move(r.downloadurl), std::move(r.updatetime),
        std::move(r.normalinstallcmd), std::move(r.slientinstallcmd));
}

HRESULT RecordWrite<SoftallCategoryRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                     SoftallCategoryRecord r) {
    return c.AddInsertSoftallCategory(r.id, std::move(r.name), r.parent, r.order, r.software_num);
}

HRESULT RecordWrite<MustInstallCategoryRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                         MustInstallCategoryRecord r) {
    return c.AddInsertMustInstallCategory(r.id, std::move(r.name), r.parent, r.order);
}

HRESULT RecordWrite<MustInstallSoftwareRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                         MustInstallSoftwareRecord r) {
    return c.AddInsertMustInstallCategorySoftware(r.id, r.category_id, r.software_id,
                                                  r.software_order);
}

CCatalogueDbCommand* MakeWriteCommand(const CatalogueSoftwareRecord& record) {
    return MakeRowCommand(record);
}
// Mark records never pass through MakeRowCommand, so their action is not looked at and no delete
// command is ever made for them.
CCatalogueDbCommand* MakeWriteCommand(const SoftwareMarkRecord& record) {
    using Write = RecordWrite<SoftwareMarkRecord>;
    return Build<Write::WriteCommand>(
        [&](CCatalogueWriteCommand& c) { return Write::AddWrite(c, record); });
}
CCatalogueDbCommand* MakeWriteCommand(const SoftwareExpressionRecord& record) {
    return MakeRowCommand(record);
}
CCatalogueDbCommand* MakeWriteCommand(const SoftverExpressionRecord& record) {
    return MakeRowCommand(record);
}
CCatalogueDbCommand* MakeWriteCommand(const SoftwareVersionRecord& record) {
    return MakeRowCommand(record);
}
CCatalogueDbCommand* MakeWriteCommand(const SoftallCategoryRecord& record) {
    return MakeRowCommand(record);
}
CCatalogueDbCommand* MakeWriteCommand(const MustInstallCategoryRecord& record) {
    return MakeRowCommand(record);
}
CCatalogueDbCommand* MakeWriteCommand(const MustInstallSoftwareRecord& record) {
    return MakeRowCommand(record);
}

}  // namespace storage
