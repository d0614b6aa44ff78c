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
    // parameter order; S_OK, or E_OUTOFMEMORY with nothing appended. Texts are taken by value
    // and moved into the bound parameters: callers that are done with theirs move them in.
    HRESULT AddInsertSoftware(std::int32_t id, std::wstring name, std::int32_t language,
                              std::int32_t flag, std::int32_t categoryId, std::wstring panel,
                              std::int32_t updateto, std::wstring getversionType,
                              std::wstring getversionPath, std::wstring getversionKey,
                              std::wstring getversionExtract, std::wstring getversionFormat,
                              std::wstring getversionVerb, std::wstring baseEdition,
                              std::wstring summary, std::wstring helpstring, std::wstring logourl,
                              double score, std::int32_t praise, std::int32_t medium,
                              std::int32_t criticize, std::int32_t priority);
    HRESULT AddUpdateSoftwareMark(double score, std::int32_t praise, std::int32_t medium,
                                  std::int32_t criticize, std::int32_t softwareId);
    HRESULT AddInsertSoftwareExpression(std::int32_t id, std::wstring type, std::wstring path,
                                        std::wstring key, std::wstring extract, std::wstring format,
                                        std::wstring verb, std::wstring operation,
                                        std::wstring value, std::int32_t group,
                                        std::int32_t softwareId);
    HRESULT AddInsertSoftverExpression(std::int32_t id, std::wstring type, std::wstring path,
                                       std::wstring key, std::wstring extract, std::wstring format,
                                       std::wstring verb, std::wstring operation, std::int32_t flag,
                                       std::wstring value, std::int32_t group,
                                       std::int32_t softverId);
    HRESULT AddInsertSoftwareVersion(std::int32_t id, std::int32_t softwareId, std::wstring name,
                                     std::wstring introduce, std::wstring revision,
                                     std::wstring version, std::int32_t preverid,
                                     std::int32_t porperty, std::int32_t systems,
                                     std::int32_t downloadtimes, std::wstring filecid,
                                     std::int64_t filesize, std::wstring downloadurl,
                                     std::wstring updatetime, std::wstring normalinstallcmd,
                                     std::wstring slientinstallcmd);
    // db_index is always 1.
    HRESULT AddInsertDbVersion(std::int32_t dbVersion, std::int32_t dataVersion);
    HRESULT AddInsertSoftallCategory(std::int32_t id, std::wstring name, std::int32_t parent,
                                     std::int32_t order, std::int32_t softwareNum);
    HRESULT AddInsertMustInstallCategory(std::int32_t id, std::wstring name, std::int32_t parent,
                                         std::int32_t order);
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
