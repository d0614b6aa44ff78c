// Plain value records of the catalogue: the two kinds of detection rule that the catalogue
// commands read out of `Software.dat` (`Kelvane::tagSoftwareExp` of a software,
// `SoftwareRecord` of a version), the import records that the catalogue update writes, and
// the rows that the catalogue queries hand to their result sinks. Copied by value and
// used by one thread at a time; the software manager builds its record objects from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The software rule is the detection library's own type: both sides use one definition.
#include "detect/software_exp.h"
// One detection row of a catalogue software version: a row of "softver_expression".
struct SoftwareRecord {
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

    bool operator==(const SoftwareRecord&) const = default;
};

// The import records: one per catalogue table that an import file fills, fields in the order
// of the table's insert statement, plus the row action of the import row. Filled by the
// import workers, turned into write commands by the update flows
// (storage/catalogue_record_writes.h).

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

using SoftwareExpList = std::vector<Kelvane::tagSoftwareExp>;
using SoftwareRecordList = std::vector<SoftwareRecord>;

namespace storage {

// Statement 1: one category of the whole catalogue.
struct SoftallCategoryRow {
    int id = 0;
    std::wstring name;
    int parent = 0;
    int order = 0;
    int software_num = 0;
};

// Statement 2: one top-level must-install category.
struct MustInstallCategoryRow {
    int id = 0;
    std::wstring name;
    int parent = 0;
    int order = 0;
};

// Statement 3: one software of a must-install sub-category.
struct MustInstallSoftwareRow {
    int category_id = 0;
    int software_id = 0;
    std::wstring category_name;
};

// Statements 4-10: one software version of a list. The search (statement 10) fills the first
// 13 fields only.
struct SoftwareListRow {
    int softver_id = 0;
    std::wstring name;  // softver_name, or software_name when that is empty
    std::wstring version;
    std::wstring revision;
    std::wstring summary;
    std::int64_t filesize = 0;
    double score = 0.0;
    std::wstring logourl;
    std::wstring downloadurl;
    std::wstring updatetime;
    int property = 0;
    int systems = 0;
    int software_id = 0;
    int download_total = 0;
    int priority = 0;
};

// Statements 30 and 31: the details of one version. `key` is the software id that statement
// 31 was asked for (0 for statement 30).
struct SoftwareDetailRow {
    int softver_id = 0;
    std::wstring name;
    std::wstring version;
    std::wstring revision;
    std::wstring summary;
    std::int64_t filesize = 0;
    double score = 0.0;
    std::wstring logourl;
    std::wstring downloadurl;
    std::wstring updatetime;
    std::wstring introduce;
    int property = 0;
    int systems = 0;
    int key = 0;
};

// Statement 15: one version with its software's summary, score, logo and category.
struct SoftwareInfoRow {
    int softver_id = 0;
    std::wstring name;
    std::wstring version;
    std::wstring revision;
    std::wstring summary;
    std::int64_t filesize = 0;
    double score = 0.0;
    std::wstring logourl;
    int category_id = 0;
    std::wstring updatetime;
    int property = 0;
    int systems = 0;
    int software_id = 0;
};

// Statement 41: a software's detection columns with its top version.
struct SoftwareWithVersionRow {
    int software_id = 0;
    std::wstring name;
    int category_id = 0;
    std::wstring getversion_type;
    std::wstring getversion_path;
    std::wstring getversion_key;
    std::wstring getversion_extract;
    std::wstring getversion_format;
    std::wstring getversion_verb;
    std::wstring summary;
    std::wstring logourl;
    double score = 0.0;
    int priority = 0;
    int softver_id = 0;
    std::wstring version;
};

// Statement 50: one search suggestion.
struct SearchSuggestRow {
    int software_id = 0;
    std::wstring name;
};

}  // namespace storage
