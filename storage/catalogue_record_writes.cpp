#include "storage/catalogue_record_writes.h"

#include <memory>
#include <new>

namespace storage {

namespace {

// A new command of class T filled by `fill`; null when either fails.
template <typename T, typename Filler>
CCatalogueDbCommand* Build(Filler fill) {
    std::unique_ptr<T> command(new (std::nothrow) T);
    if (command == nullptr || FAILED(fill(*command))) {
        return nullptr;
    }
    return command.release();
}

template <typename Record>
CCatalogueDbCommand* MakeRowCommand(const Record& r) {
    using Write = RecordWrite<Record>;
    if (!IsWriteAction(r.action)) {
        return Build<typename Write::DeleteCommand>(
            [&](typename Write::DeleteCommand& c) { return Write::AddDelete(c, r.id); });
    }
    return Build<typename Write::WriteCommand>(
        [&](CCatalogueWriteCommand& c) { return Write::AddWrite(c, r); });
}

}  // namespace

HRESULT RecordWrite<CatalogueSoftwareRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                       const CatalogueSoftwareRecord& r) {
    return c.AddInsertSoftware(r.id, r.name, r.language, r.flag, r.category_id, r.panel, r.updateto,
                               r.getversion_type, r.getversion_path, r.getversion_key,
                               r.getversion_extract, r.getversion_format, r.getversion_verb,
                               r.base_edition, r.summary, r.helpstring, r.logourl, r.score,
                               r.praise, r.medium, r.criticize, r.priority);
}

HRESULT RecordWrite<SoftwareMarkRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                  const SoftwareMarkRecord& r) {
    return c.AddUpdateSoftwareMark(r.score, r.praise, r.medium, r.criticize, r.software_id);
}

HRESULT RecordWrite<SoftwareExpressionRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                        const SoftwareExpressionRecord& r) {
    return c.AddInsertSoftwareExpression(r.id, r.type, r.path, r.key, r.extract, r.format, r.verb,
                                         r.operation, r.value, r.group, r.software_id);
}

HRESULT RecordWrite<SoftverExpressionRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                       const SoftverExpressionRecord& r) {
    return c.AddInsertSoftverExpression(r.id, r.type, r.path, r.key, r.extract, r.format, r.verb,
                                        r.operation, r.flag, r.value, r.group, r.softverid);
}

HRESULT RecordWrite<SoftwareVersionRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                     const SoftwareVersionRecord& r) {
    return c.AddInsertSoftwareVersion(r.id, r.software_id, r.name, r.introduce, r.revision,
                                      r.version, r.preverid, r.porperty, r.systems, r.downloadtimes,
                                      r.filecid, r.filesize, r.downloadurl, r.updatetime,
                                      r.normalinstallcmd, r.slientinstallcmd);
}

HRESULT RecordWrite<SoftallCategoryRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                     const SoftallCategoryRecord& r) {
    return c.AddInsertSoftallCategory(r.id, r.name, r.parent, r.order, r.software_num);
}

HRESULT RecordWrite<MustInstallCategoryRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                         const MustInstallCategoryRecord& r) {
    return c.AddInsertMustInstallCategory(r.id, r.name, r.parent, r.order);
}

HRESULT RecordWrite<MustInstallSoftwareRecord>::AddWrite(CCatalogueWriteCommand& c,
                                                         const MustInstallSoftwareRecord& r) {
    return c.AddInsertMustInstallCategorySoftware(r.id, r.category_id, r.software_id,
                                                  r.software_order);
}

CCatalogueDbCommand* MakeWriteCommand(const CatalogueSoftwareRecord& record) {
    return MakeRowCommand(record);
}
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
