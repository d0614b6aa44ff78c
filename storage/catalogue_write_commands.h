// The write commands of the catalogue update: each holds the bound write statements that its
// builders appended and runs them in order on the serial processor's worker, normally between
// the begin and the commit step of a `CCatalogueTransaction`. Built on the user-interface
// thread; a failure resets the stored catalogue version and marks the open transaction
// failed so that it is not committed.
#pragma once

#include <cstdint>
#include <string>

#include "storage/catalogue_commands.h"

namespace storage {

class CCatalogueWriteCommand : public CCatalogueDbCommand {
  public:
    // Each builder appends one statement with all its parameters bound, in the statement's
    // parameter order; S_OK, or E_OUTOFMEMORY with nothing appended.
    HRESULT AddInsertSoftware(std::int32_t id, const std::wstring& name, std::int32_t language,
                              std::int32_t flag, std::int32_t categoryId, const std::wstring& panel,
                              std::int32_t updateto, const std::wstring& getversionType,
                              const std::wstring& getversionPath, const std::wstring& getversionKey,
                              const std::wstring& getversionExtract,
                              const std::wstring& getversionFormat,
                              const std::wstring& getversionVerb, const std::wstring& baseEdition,
                              const std::wstring& summary, const std::wstring& helpstring,
                              const std::wstring& logourl, double score, std::int32_t praise,
                              std::int32_t medium, std::int32_t criticize, std::int32_t priority);
    HRESULT AddUpdateSoftwareMark(double score, std::int32_t praise, std::int32_t medium,
                                  std::int32_t criticize, std::int32_t softwareId);
    HRESULT AddInsertSoftwareExpression(std::int32_t id, const std::wstring& type,
                                        const std::wstring& path, const std::wstring& key,
                                        const std::wstring& extract, const std::wstring& format,
                                        const std::wstring& verb, const std::wstring& operation,
                                        const std::wstring& value, std::int32_t group,
                                        std::int32_t softwareId);
    HRESULT AddInsertSoftverExpression(std::int32_t id, const std::wstring& type,
                                       const std::wstring& path, const std::wstring& key,
                                       const std::wstring& extract, const std::wstring& format,
                                       const std::wstring& verb, const std::wstring& operation,
                                       std::int32_t flag, const std::wstring& value,
                                       std::int32_t group, std::int32_t softverId);
    HRESULT AddInsertSoftwareVersion(
        std::int32_t id, std::int32_t softwareId, const std::wstring& name,
        const std::wstring& introduce, const std::wstring& revision, const std::wstring& version,
        std::int32_t preverid, std::int32_t porperty, std::int32_t systems,
        std::int32_t downloadtimes, const std::wstring& filecid, std::int64_t filesize,
        const std::wstring& downloadurl, const std::wstring& updatetime,
        const std::wstring& normalinstallcmd, const std::wstring& slientinstallcmd);
    // db_index is always 1.
    HRESULT AddInsertDbVersion(std::int32_t dbVersion, std::int32_t dataVersion);
    HRESULT AddInsertSoftallCategory(std::int32_t id, const std::wstring& name, std::int32_t parent,
                                     std::int32_t order, std::int32_t softwareNum);
    HRESULT AddInsertMustInstallCategory(std::int32_t id, const std::wstring& name,
                                         std::int32_t parent, std::int32_t order);
    HRESULT AddInsertMustInstallCategorySoftware(std::int32_t id, std::int32_t categoryId,
                                                 std::int32_t softwareId, std::int32_t order);
    HRESULT AddDeleteSoftallCategory(std::int32_t id) {
        return AddDelete(kCatalogueDeleteSoftallCategory, id);
    }
    HRESULT AddDeleteMustInstallCategory(std::int32_t id) {
        return AddDelete(kCatalogueDeleteMustInstallCategory, id);
    }
    HRESULT AddDeleteMustInstallCategorySoftware(std::int32_t id) {
        return AddDelete(kCatalogueDeleteMustInstallSoftware, id);
    }
    HRESULT AddDeleteSoftwareExpression(std::int32_t id) {
        return AddDelete(kCatalogueDeleteSoftwareRule, id);
    }
    HRESULT AddDeleteSoftwareVersion(std::int32_t id) {
        return AddDelete(kCatalogueDeleteSoftver, id);
    }
    HRESULT AddDeleteSoftverExpression(std::int32_t id) {
        return AddDelete(kCatalogueDeleteSoftverRule, id);
    }

  protected:
    BOOL ProcessResult(RecordSet*) override { return TRUE; }
    bool Writes() const override { return true; }

  private:
    HRESULT AddDelete(std::uint32_t statementId, std::int32_t id);
};

// One class per write statement; they differ only in their class identifier.
#define VELMORA_CATALOGUE_WRITE_COMMAND(Name)    \
    class Name : public CCatalogueWriteCommand { \
      public:                                    \
        const GUID& GetClassId() const override; \
    };
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertSoftwareCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CUpdateSoftwareMarkCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertSoftwareExpressionCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CDeleteSoftwareExpressionCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertSoftwareVersionCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CDeleteSoftwareVersionCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertSoftverExpressionCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CDeleteSoftverExpressionCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertDbVersionCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertSoftallCategoryCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CDeleteSoftallCategoryCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertMustInstallCategoryCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CDeleteMustInstallCategoryCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CInsertMustInstallCategorySoftwareCommand)
VELMORA_CATALOGUE_WRITE_COMMAND(CDeleteMustInstallCategorySoftwareCommand)
#undef VELMORA_CATALOGUE_WRITE_COMMAND

}  // namespace storage
