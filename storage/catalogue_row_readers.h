// Readers of the catalogue's result rows: one per row shape, each turning the columns of a
// row into the record the catalogue commands hand out. Columns are read by the rule of
// `row_columns.h`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/catalogue_records.h"
#include "storage/record_set.h"

namespace storage::catalogue_rows {

// Rules of a software (11 columns) and of a version (12 columns).
Kelvane::tagSoftwareExp ReadSoftwareExp(const ParameterList& row);
SoftwareRecord ReadSoftwareRecord(const ParameterList& row);
// The columns 0-12 that the list queries and the search share; `nameColumn` holds the
// software name used when the version has none.
SoftwareListRow ReadListRow(const ParameterList& row, std::size_t nameColumn);
// The first 11 columns of the update detail and the versions of a software.
SoftwareDetailRow ReadDetailRow(const ParameterList& row);
// The rows of the category lists, the search suggestions, and the one-row answers.
SoftallCategoryRow ReadSoftallCategory(const ParameterList& row);
MustInstallCategoryRow ReadMustInstallCategory(const ParameterList& row);
MustInstallSoftwareRow ReadMustInstallSoftware(const ParameterList& row);
// A category list's row: the list columns, the software name (13), downloads and priority.
SoftwareListRow ReadCategoryListRow(const ParameterList& row);
SearchSuggestRow ReadSearchSuggest(const ParameterList& row);
SoftwareInfoRow ReadSoftwareInfo(const ParameterList& row);
SoftwareWithVersionRow ReadSoftwareWithVersion(const ParameterList& row);

// Calls `each(row)` for every row of the record set.
template <typename Each>
void ForEachRow(const RecordSet& recordSet, Each each) {
    for (std::size_t i = 0; i < recordSet.RowCount(); ++i) {
        each(*recordSet.GetRow(i));
    }
}

// Every row through `read`.
template <typename Record, typename Read>
std::vector<Record> ReadAll(const RecordSet& recordSet, Read read) {
    std::vector<Record> list;
    list.reserve(recordSet.RowCount());
    ForEachRow(recordSet, [&](const ParameterList& row) { list.push_back(read(row)); });
    return list;
}

}  // namespace storage::catalogue_rows
