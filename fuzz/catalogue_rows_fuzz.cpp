// The row parsers of the catalogue build and of the run-time import over arbitrary text:
// every record the build keeps fills each column of its table, and scores stay finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/catalogue_import.h"

namespace {

// Aborts instead of returning, so the fuzzer records the input as a crash at the failing check.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Columns of each build table, in the builder's order.
std::size_t ColumnsOf(const std::wstring& table) {
    if (table == L"software")
        return 22;
    if (table == L"softall_category")
        return 5;
    if (table == L"mustinstall_category" || table == L"mustinstall_category_software")
        return 4;
    if (table == L"software_expression")
        return 11;
    if (table == L"software_versions")
        return 16;
    if (table == L"softver_expression")
        return 12;
    // An unknown table name gives 0, so a stored row for such a table fails the column check.
    return 0;
}

// Every record is offered to every one of these files, so one input reaches each build table's
// parser.
const wchar_t* const kBuildFiles[] = {
    L"insert_software.txt",         L"insert_all_software.txt",
    L"insert_softall_category.txt", L"insert_mustinstall_category.txt",
    L"insert_mustinstall.txt",      L"insert_software_expression.txt",
    L"insert_software_version.txt", L"insert_software_version_expression.txt",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The raw bytes are decoded from UTF-8 first, since every parser works on wide text.
    const std::wstring text =
        platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::wstring> row;
    // Each record cut from the text is fed to every parser below, the build ones and the import
    // ones alike.
    for (std::wstring_view record : storage::CutImportRows(text)) {
        for (const wchar_t* file : kBuildFiles) {
            // Only a stored row is checked; any other outcome of the parser puts no demand on row.
            if (storage::ParseBuildRecord(file, record, row) == storage::BuildRecord::kStored) {
                Check(row.size() == ColumnsOf(storage::BuildTableOfFile(file)));
            }
        }
        int id = 0, praise = 0, medium = 0, criticize = 0;
        // Only a rating record that parses is scored, and its score must be finite for whatever
        // counts it held.
        if (storage::ParseBuildRatingRecord(record, id, praise, medium, criticize)) {
            Check(std::isfinite(storage::CatalogueScore(praise, medium, criticize)));
        }

        CatalogueSoftwareRecord software;
        // The same record is also parsed with the flag false; only this call's score is checked,
        // the other only has to return.
        if (storage::ParseSoftwareRow(record, true, software)) {
            Check(std::isfinite(software.score));
        }
        CatalogueSoftwareRecord incremental;
        storage::ParseSoftwareRow(record, false, incremental);
        SoftwareMarkRecord mark;
        if (storage::ParseSoftwareMarkRow(record, mark)) {
            Check(std::isfinite(mark.score));
        }
        // These results are not checked: the calls run so that a crash or sanitizer report inside
        // them is caught.
        SoftwareExpressionRecord expression;
        storage::ParseSoftwareExpressionRow(record, expression);
        SoftverExpressionRecord versionExpression;
        storage::ParseSoftverExpressionRow(record, versionExpression);
        SoftwareVersionRecord version;
        if (storage::ParseSoftwareVersionRow(record, version)) {
            // A version row that parses must carry a nonzero id.
            Check(version.id != 0);
        }
        SoftallCategoryRecord category;
        storage::ParseSoftallCategoryRow(record, category);
        MustInstallCategoryRecord mustCategory;
        storage::ParseMustInstallCategoryRow(record, mustCategory);
        MustInstallSoftwareRecord mustSoftware;
        storage::ParseMustInstallSoftwareRow(record, mustSoftware);
    }
    return 0;
}
