/*
 * Turns result rows of the catalogue statements into the record structs, reading each column by a
 * fixed index through the ColumnInt32, ColumnText, ColumnInt64 and ColumnDouble readers. Two
 * helpers fill the leading columns that several shapes share: columns 0-7 of both kinds of
 * detection rule, and columns 0-7 of the list, detail and info rows. Each public reader then reads
 * its own tail. The indexes must follow the select list of the statement whose rows are read, so a
 * reordered select list moves values into other fields.
 */
#include "storage/catalogue_row_readers.h"

#include "storage/row_columns.h"

namespace storage::catalogue_rows {

namespace {

// Columns 0-7 of a rule: id, type, path, key, extract, format, verb, operation.
template <typename Rule>
void ReadRuleColumns(const ParameterList& row, Rule& rule) {
    // Works for both rule types because both have these eight members under the same names.
    rule.id = ColumnInt32(row, 0);
    rule.type = ColumnText(row, 1);
    rule.path = ColumnText(row, 2);
    rule.key = ColumnText(row, 3);
    rule.extract = ColumnText(row, 4);
    rule.format = ColumnText(row, 5);
    rule.verb = ColumnText(row, 6);
    rule.operation = ColumnText(row, 7);
}

// Columns 0-7 of a version: id, name, version, revision, summary, size, score, logo.
template <typename Version>
void ReadVersionColumns(const ParameterList& row, Version& out) {
    out.softver_id = ColumnInt32(row, 0);
    out.name = ColumnText(row, 1);
    out.version = ColumnText(row, 2);
    out.revision = ColumnText(row, 3);
    out.summary = ColumnText(row, 4);
    out.filesize = ColumnInt64(row, 5);
    out.score = ColumnDouble(row, 6);
    out.logourl = ColumnText(row, 7);
}

}  // namespace

// A software rule has no flag column, so value, group and software_id sit at 8-10, 11 columns in
// all.
Kelvane::tagSoftwareExp ReadSoftwareExp(const ParameterList& row) {
    Kelvane::tagSoftwareExp rule;
    ReadRuleColumns(row, rule);
    rule.value = ColumnText(row, 8);
    rule.group = ColumnInt32(row, 9);
    rule.software_id = ColumnInt32(row, 10);
    return rule;
}

// The version rule's flag at 8 shifts value, group and softverid one column right, 12 columns in
// all.
SoftwareRecord ReadSoftwareRecord(const ParameterList& row) {
    SoftwareRecord rule;
    ReadRuleColumns(row, rule);
    rule.flag = ColumnInt32(row, 8);
    rule.value = ColumnText(row, 9);
    rule.group = ColumnInt32(row, 10);
    rule.softverid = ColumnInt32(row, 11);
    return rule;
}

// download_total and priority are left at 0 here; only ReadCategoryListRow fills them.
SoftwareListRow ReadListRow(const ParameterList& row, std::size_t nameColumn) {
    SoftwareListRow out;
    ReadVersionColumns(row, out);
    // An empty version name falls back to the software name column; for example, an empty column 1
    // with "Foo" in column 13 gives name "Foo".
    if (out.name.empty()) {
        out.name = ColumnText(row, nameColumn);
    }
    out.downloadurl = ColumnText(row, 8);
    out.updatetime = ColumnText(row, 9);
    out.property = ColumnInt32(row, 10);
    out.systems = ColumnInt32(row, 11);
    out.software_id = ColumnInt32(row, 12);
    return out;
}

// property, systems and key keep their defaults, so the caller fills any of them it needs.
SoftwareDetailRow ReadDetailRow(const ParameterList& row) {
    SoftwareDetailRow out;
    ReadVersionColumns(row, out);
    out.downloadurl = ColumnText(row, 8);
    out.updatetime = ColumnText(row, 9);
    out.introduce = ColumnText(row, 10);
    return out;
}

// Brace initialisation follows member order, so the column order must match the field order of the
// row struct.
SoftallCategoryRow ReadSoftallCategory(const ParameterList& row) {
    return {ColumnInt32(row, 0), ColumnText(row, 1), ColumnInt32(row, 2), ColumnInt32(row, 3),
            ColumnInt32(row, 4)};
}

MustInstallCategoryRow ReadMustInstallCategory(const ParameterList& row) {
    return {ColumnInt32(row, 0), ColumnText(row, 1), ColumnInt32(row, 2), ColumnInt32(row, 3)};
}

MustInstallSoftwareRow ReadMustInstallSoftware(const ParameterList& row) {
    return {ColumnInt32(row, 0), ColumnInt32(row, 1), ColumnText(row, 2)};
}

// Column 13 is the software name fallback, and 14 and 15 extend the shared list columns.
SoftwareListRow ReadCategoryListRow(const ParameterList& row) {
    SoftwareListRow out = ReadListRow(row, 13);
    out.download_total = ColumnInt32(row, 14);
    out.priority = ColumnInt32(row, 15);
    return out;
}

SearchSuggestRow ReadSearchSuggest(const ParameterList& row) {
    return {ColumnInt32(row, 0), ColumnText(row, 1)};
}

SoftwareInfoRow ReadSoftwareInfo(const ParameterList& row) {
    SoftwareInfoRow info;
    ReadVersionColumns(row, info);
    // Here column 8 is the category id, where list and detail rows have the download URL.
    info.category_id = ColumnInt32(row, 8);
    info.updatetime = ColumnText(row, 9);
    info.property = ColumnInt32(row, 10);
    info.systems = ColumnInt32(row, 11);
    info.software_id = ColumnInt32(row, 12);
    return info;
}

SoftwareWithVersionRow ReadSoftwareWithVersion(const ParameterList& row) {
    SoftwareWithVersionRow out;
    // All 15 columns in struct order.
    out.software_id = ColumnInt32(row, 0);
    out.name = ColumnText(row, 1);
    out.category_id = ColumnInt32(row, 2);
    out.getversion_type = ColumnText(row, 3);
    out.getversion_path = ColumnText(row, 4);
    out.getversion_key = ColumnText(row, 5);
    out.getversion_extract = ColumnText(row, 6);
    out.getversion_format = ColumnText(row, 7);
    out.getversion_verb = ColumnText(row, 8);
    out.summary = ColumnText(row, 9);
    out.logourl = ColumnText(row, 10);
    out.score = ColumnDouble(row, 11);
    out.priority = ColumnInt32(row, 12);
    out.softver_id = ColumnInt32(row, 13);
    out.version = ColumnText(row, 14);
    return out;
}

}  // namespace storage::catalogue_rows
