// The ids of the catalogue statements, by what each statement does.
#pragma once

#include <cstdint>

namespace storage {

// Ids of the catalogue statements (the rows of kCatalogueStatements).
enum CatalogueStatementId : std::uint32_t {
    kCatalogueDeleteSoftware = 0,
    kCatalogueSelectSoftallCategories = 1,
    kCatalogueSelectMustInstallCategories = 2,
    kCatalogueSelectMustInstallSoftware = 3,
    // One category's list; the next two ids are the other sort orders.
    kCatalogueSelectCategorySoftware = 4,
    // The list of every category; the next two ids are the other sort orders.
    kCatalogueSelectAllSoftware = 7,
    kCatalogueSearchSoftware = 10,
    kCatalogueSelectSoftwareRulesBySoftver = 11,
    kCatalogueSelectSoftverRulesBySoftware = 12,
    kCatalogueSelectSoftwareRulesBySoftware = 13,
    kCatalogueSelectDbVersion = 14,
    kCatalogueSelectSoftwareInfo = 15,
    kCatalogueSelectAllSoftverRules = 16,
    kCatalogueSelectAllSoftwareRules = 17,
    kCatalogueInsertSoftware = 18,
    kCatalogueUpdateSoftwareMark = 19,
    kCatalogueInsertSoftwareRule = 20,
    kCatalogueInsertSoftverRule = 21,
    kCatalogueInsertSoftver = 22,
    kCatalogueSelectSoftverToSoftware = 23,
    kCatalogueWriteDbVersion = 24,
    kCatalogueInsertSoftallCategory = 25,
    kCatalogueInsertMustInstallCategory = 26,
    kCatalogueInsertMustInstallSoftware = 27,
    kCatalogueSelectCategoryCounts = 28,
    kCatalogueSelectSoftverByPrever = 29,
    kCatalogueSelectUpdateDetail = 30,
    kCatalogueSelectVersionsBySoftware = 31,
    // Deletes of one row by id, 32 to 37.
    kCatalogueDeleteSoftallCategory = 32,
    kCatalogueDeleteMustInstallCategory = 33,
    kCatalogueDeleteMustInstallSoftware = 34,
    kCatalogueDeleteSoftwareRule = 35,
    kCatalogueDeleteSoftver = 36,
    kCatalogueDeleteSoftverRule = 37,
    kCatalogueSelectSoftverRulesBySoftver = 38,
    kCatalogueSelectPreviousVersions = 39,
    kCatalogueSelectSoftwareMark = 40,
    kCatalogueSelectSoftwareWithVersions = 41,
    kCatalogueSelectVersionList = 42,
    // Deletes of every row of one table, 43 to 49.
    kCatalogueClearSoftallCategories = 43,
    kCatalogueClearSoftware = 44,
    kCatalogueClearMustInstallCategories = 45,
    kCatalogueClearMustInstallSoftware = 46,
    kCatalogueClearSoftwareRules = 47,
    kCatalogueClearSoftverRules = 48,
    kCatalogueClearSoftvers = 49,
    kCatalogueSearchSuggest = 50,
    kCatalogueSelectIdsByName = 51,
    kCatalogueSelectConfiguration = 52,
    kCatalogueInsertConfiguration = 53,
    kCatalogueUpdateConfiguration = 54,
};

}  // namespace storage
