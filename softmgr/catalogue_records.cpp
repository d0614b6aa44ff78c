#include "softmgr/catalogue_records.h"

#include <memory>
#include <new>

#include "storage/catalogue_commands.h"
#include "storage/catalogue_write_commands.h"

using namespace storage;

namespace {

// A new write command of class T filled by `build`; null when either fails.
template <typename T, typename Filler>
CCatalogueDbCommand* Build(Filler build) {
    std::unique_ptr<T> command(new (std::nothrow) T);
    if (command == nullptr || FAILED(build(*command))) {
        return nullptr;
    }
    return command.release();
}

}  // namespace

CCatalogueDbCommand* MakeWriteCommand(const CatalogueSoftwareRecord& r) {
    if (!IsWriteAction(r.action)) {
        return Build<CDeleteSoftwareCommand>(
            [&](CDeleteSoftwareCommand& c) { return c.Prepare(r.id); });
    }
    return Build<CInsertSoftwareCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddInsertSoftware(r.id, r.name, r.language, r.flag, r.category_id, r.panel,
                                   r.updateto, r.getversion_type, r.getversion_path,
                                   r.getversion_key, r.getversion_extract, r.getversion_format,
                                   r.getversion_verb, r.base_edition, r.summary, r.helpstring,
                                   r.logourl, r.score, r.praise, r.medium, r.criticize, r.priority);
    });
}

CCatalogueDbCommand* MakeWriteCommand(const SoftwareMarkRecord& r) {
    return Build<CUpdateSoftwareMarkCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddUpdateSoftwareMark(r.score, r.praise, r.medium, r.criticize, r.software_id);
    });
}

CCatalogueDbCommand* MakeWriteCommand(const SoftwareExpressionRecord& r) {
    if (!IsWriteAction(r.action)) {
        return Build<CDeleteSoftwareExpressionCommand>(
            [&](CCatalogueWriteCommand& c) { return c.AddDeleteSoftwareExpression(r.id); });
    }
    return Build<CInsertSoftwareExpressionCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddInsertSoftwareExpression(r.id, r.type, r.path, r.key, r.extract, r.format,
                                             r.verb, r.operation, r.value, r.group, r.software_id);
    });
}

CCatalogueDbCommand* MakeWriteCommand(const SoftverExpressionRecord& r) {
    if (!IsWriteAction(r.action)) {
        return Build<CDeleteSoftverExpressionCommand>(
            [&](CCatalogueWriteCommand& c) { return c.AddDeleteSoftverExpression(r.id); });
    }
    return Build<CInsertSoftverExpressionCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddInsertSoftverExpression(r.id, r.type, r.path, r.key, r.extract, r.format,
                                            r.verb, r.operation, r.flag, r.value, r.group,
                                            r.softverid);
    });
}

CCatalogueDbCommand* MakeWriteCommand(const SoftwareVersionRecord& r) {
    if (!IsWriteAction(r.action)) {
        return Build<CDeleteSoftwareVersionCommand>(
            [&](CCatalogueWriteCommand& c) { return c.AddDeleteSoftwareVersion(r.id); });
    }
    return Build<CInsertSoftwareVersionCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddInsertSoftwareVersion(r.id, r.software_id, r.name, r.introduce, r.revision,
                                          r.version, r.preverid, r.porperty, r.systems,
                                          r.downloadtimes, r.filecid, r.filesize, r.downloadurl,
                                          r.updatetime, r.normalinstallcmd, r.slientinstallcmd);
    });
}

CCatalogueDbCommand* MakeWriteCommand(const SoftallCategoryRecord& r) {
    if (!IsWriteAction(r.action)) {
        return Build<CDeleteSoftallCategoryCommand>(
            [&](CCatalogueWriteCommand& c) { return c.AddDeleteSoftallCategory(r.id); });
    }
    return Build<CInsertSoftallCategoryCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddInsertSoftallCategory(r.id, r.name, r.parent, r.order, r.software_num);
    });
}

CCatalogueDbCommand* MakeWriteCommand(const MustInstallCategoryRecord& r) {
    if (!IsWriteAction(r.action)) {
        return Build<CDeleteMustInstallCategoryCommand>(
            [&](CCatalogueWriteCommand& c) { return c.AddDeleteMustInstallCategory(r.id); });
    }
    return Build<CInsertMustInstallCategoryCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddInsertMustInstallCategory(r.id, r.name, r.parent, r.order);
    });
}

CCatalogueDbCommand* MakeWriteCommand(const MustInstallSoftwareRecord& r) {
    if (!IsWriteAction(r.action)) {
        return Build<CDeleteMustInstallCategorySoftwareCommand>([&](CCatalogueWriteCommand& c) {
            return c.AddDeleteMustInstallCategorySoftware(r.id);
        });
    }
    return Build<CInsertMustInstallCategorySoftwareCommand>([&](CCatalogueWriteCommand& c) {
        return c.AddInsertMustInstallCategorySoftware(r.id, r.category_id, r.software_id,
                                                      r.software_order);
    });
}
