// The catalogue import records: one plain value type per catalogue table, fields in the
// order of the table's insert statement, plus the row action of the import row (a positive
// action writes the row, zero or less deletes the row with this id). Filled by the import
// workers, turned into write commands by the update flows on the user-interface thread.
// `SoftwareRecord` and `Kelvane::tagSoftwareExp` come from the storage layer, which fills them.
#pragma once

#include <cstdint>
#include <string>

#include "storage/catalogue_records.h"

namespace storage {
class CCatalogueDbCommand;
}  // namespace storage

// Whether an import row's action writes the row (true) or deletes it (false).
inline bool IsWriteAction(int action) {
    return action > 0;
}

// A row of "software".
struct CatalogueSoftwareRecord {
    int id = 0;
    std::wstring name;
    int language = 0;
    int flag = 0;
    int category_id = 0;
    std::wstring panel;
    int updateto = 0;
    std::wstring getversion_type;
    std::wstring getversion_path;
    std::wstring getversion_key;
    std::wstring getversion_extract;
    std::wstring getversion_format;
    std::wstring getversion_verb;
    std::wstring base_edition;
    std::wstring summary;
    std::wstring helpstring;
    std::wstring logourl;
    double score = 0.0;
    int praise = 0;
    int medium = 0;
    int criticize = 0;
    int priority = 0;
    int action = 1;
};

// A rating row of the update-frequency file: always an update of the software row.
struct SoftwareMarkRecord {
    double score = 0.0;
    int praise = 0;
    int medium = 0;
    int criticize = 0;
    int software_id = 0;
};

// A row of "software_expression".
struct SoftwareExpressionRecord {
    int id = 0;
    std::wstring type;
    std::wstring path;
    std::wstring key;
    std::wstring extract;
    std::wstring format;
    std::wstring verb;
    std::wstring operation;
    std::wstring value;
    int group = 0;
    int software_id = 0;
    int action = 1;
};

// A row of "softver_expression".
struct SoftverExpressionRecord {
    int id = 0;
    std::wstring type;
    std::wstring path;
    std::wstring key;
    std::wstring extract;
    std::wstring format;
    std::wstring verb;
    std::wstring operation;
    int flag = 0;
    std::wstring value;
    int group = 0;
    int softverid = 0;
    int action = 1;
};

// A row of "software_versions".
struct SoftwareVersionRecord {
    int id = 0;
    int software_id = 0;
    std::wstring name;
    std::wstring introduce;
    std::wstring revision;
    std::wstring version;
    int preverid = 0;
    int porperty = 0;
    int systems = 0;
    int downloadtimes = 0;
    std::wstring filecid;
    std::int64_t filesize = 0;
    std::wstring downloadurl;
    std::wstring updatetime;
    std::wstring normalinstallcmd;
    std::wstring slientinstallcmd;
    int action = 1;
};

// A row of "softall_category"; here alone the action stands before the last column.
struct SoftallCategoryRecord {
    int id = 0;
    std::wstring name;
    int parent = 0;
    int order = 0;
    int action = 1;
    int software_num = 0;
};

// A row of "mustinstall_category".
struct MustInstallCategoryRecord {
    int id = 0;
    std::wstring name;
    int parent = 0;
    int order = 0;
    int action = 1;
};

// A row of "mustinstall_category_software".
struct MustInstallSoftwareRecord {
    int id = 0;
    int category_id = 0;
    int software_id = 0;
    int software_order = 0;
    int action = 1;
};

// What the detection library reports for one detected catalogue software.
struct DetectionResultRecord {
    std::wstring display_name;
    std::wstring uninstall_command;
    std::wstring install_date;
    std::wstring uninstall_key_path;
};

// The write command of one import row: the insert-or-replace (the rating update for a
// `SoftwareMarkRecord`) when its action is positive, otherwise the delete of its id. The
// caller owns the new command and submits it between a transaction's begin and commit;
// null when it cannot be made.
storage::CCatalogueDbCommand* MakeWriteCommand(const CatalogueSoftwareRecord& record);
storage::CCatalogueDbCommand* MakeWriteCommand(const SoftwareMarkRecord& record);
storage::CCatalogueDbCommand* MakeWriteCommand(const SoftwareExpressionRecord& record);
storage::CCatalogueDbCommand* MakeWriteCommand(const SoftverExpressionRecord& record);
storage::CCatalogueDbCommand* MakeWriteCommand(const SoftwareVersionRecord& record);
storage::CCatalogueDbCommand* MakeWriteCommand(const SoftallCategoryRecord& record);
storage::CCatalogueDbCommand* MakeWriteCommand(const MustInstallCategoryRecord& record);
storage::CCatalogueDbCommand* MakeWriteCommand(const MustInstallSoftwareRecord& record);
