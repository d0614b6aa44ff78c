#include "storage/catalogue_row_readers.h"

namespace storage::catalogue_rows {

std::int32_t Int(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->GetInt32() : 0;
}

std::int64_t Int64(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->GetInt64() : 0;
}

double Double(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->GetDouble() : 0.0;
}

std::wstring Text(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->ToString() : std::wstring();
}

namespace {

// Columns 0-7 of a rule: id, type, path, key, extract, format, verb, operation.
template <typename Rule>
void ReadRuleColumns(const ParameterList& row, Rule& rule) {
    rule.id = Int(row, 0);
    rule.type = Text(row, 1);
    rule.path = Text(row, 2);
    rule.key = Text(row, 3);
    rule.extract = Text(row, 4);
    rule.format = Text(row, 5);
    rule.verb = Text(row, 6);
    rule.operation = Text(row, 7);
}

// Columns 0-7 of a version: id, name, version, revision, summary, size, score, logo.
template <typename Version>
void ReadVersionColumns(const ParameterList& row, Version& out) {
    out.softver_id = Int(row, 0);
    out.name = Text(row, 1);
    out.version = Text(row, 2);
    out.revision = Text(row, 3);
    out.summary = Text(row, 4);
    out.filesize = Int64(row, 5);
    out.score = Double(row, 6);
    out.logourl = Text(row, 7);
}

}  // namespace

Kelvane::tagSoftwareExp ReadSoftwareExp(const ParameterList& row) {
    Kelvane::tagSoftwareExp rule;
    ReadRuleColumns(row, rule);
    rule.value = Text(row, 8);
    rule.group = Int(row, 9);
    rule.software_id = Int(row, 10);
    return rule;
}

SoftwareRecord ReadSoftwareRecord(const ParameterList& row) {
    SoftwareRecord rule;
    ReadRuleColumns(row, rule);
    rule.flag = Int(row, 8);
    rule.value = Text(row, 9);
    rule.group = Int(row, 10);
    rule.softverid = Int(row, 11);
    return rule;
}

SoftwareListRow ReadListRow(const ParameterList& row, std::size_t nameColumn) {
    SoftwareListRow out;
    ReadVersionColumns(row, out);
    if (out.name.empty()) {
        out.name = Text(row, nameColumn);
    }
    out.downloadurl = Text(row, 8);
    out.updatetime = Text(row, 9);
    out.property = Int(row, 10);
    out.systems = Int(row, 11);
    out.software_id = Int(row, 12);
    return out;
}

SoftwareDetailRow ReadDetailRow(const ParameterList& row) {
    SoftwareDetailRow out;
    ReadVersionColumns(row, out);
    out.downloadurl = Text(row, 8);
    out.updatetime = Text(row, 9);
    out.introduce = Text(row, 10);
    return out;
}

SoftallCategoryRow ReadSoftallCategory(const ParameterList& row) {
    return {Int(row, 0), Text(row, 1), Int(row, 2), Int(row, 3), Int(row, 4)};
}

MustInstallCategoryRow ReadMustInstallCategory(const ParameterList& row) {
    return {Int(row, 0), Text(row, 1), Int(row, 2), Int(row, 3)};
}

MustInstallSoftwareRow ReadMustInstallSoftware(const ParameterList& row) {
    return {Int(row, 0), Int(row, 1), Text(row, 2)};
}

SoftwareListRow ReadCategoryListRow(const ParameterList& row) {
    SoftwareListRow out = ReadListRow(row, 13);
    out.download_total = Int(row, 14);
    out.priority = Int(row, 15);
    return out;
}

SearchSuggestRow ReadSearchSuggest(const ParameterList& row) {
    return {Int(row, 0), Text(row, 1)};
}

SoftwareInfoRow ReadSoftwareInfo(const ParameterList& row) {
    SoftwareInfoRow info;
    ReadVersionColumns(row, info);
    info.category_id = Int(row, 8);
    info.updatetime = Text(row, 9);
    info.property = Int(row, 10);
    info.systems = Int(row, 11);
    info.software_id = Int(row, 12);
    return info;
}

SoftwareWithVersionRow ReadSoftwareWithVersion(const ParameterList& row) {
    SoftwareWithVersionRow out;
    out.software_id = Int(row, 0);
    out.name = Text(row, 1);
    out.category_id = Int(row, 2);
    out.getversion_type = Text(row, 3);
    out.getversion_path = Text(row, 4);
    out.getversion_key = Text(row, 5);
    out.getversion_extract = Text(row, 6);
    out.getversion_format = Text(row, 7);
    out.getversion_verb = Text(row, 8);
    out.summary = Text(row, 9);
    out.logourl = Text(row, 10);
    out.score = Double(row, 11);
    out.priority = Int(row, 12);
    out.softver_id = Int(row, 13);
    out.version = Text(row, 14);
    return out;
}

}  // namespace storage::catalogue_rows
