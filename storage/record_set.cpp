/*
 * Turns the current row of a running statement into a row of values kept in the record set, one
 * value per column in column order.
 */
#include "storage/record_set.h"

#include <string_view>

#include "storage/row_run.h"
#include "storage/sqlite_text.h"

namespace storage {

void RecordSet::ReadRow(const StatementRow& row) {
    auto values = std::make_unique<ParameterList>();
    values->Reserve(static_cast<std::size_t>(row.ColumnCount()));
    for (int i = 0; i < row.ColumnCount(); ++i) {
        Variant& value = values->AppendValue();
        switch (row.TypeAt(i)) {
            case StatementRow::kInteger:
                value.SetInt64(row.Int64At(i));
                break;
            case StatementRow::kFloat:
                value.SetDouble(row.DoubleAt(i));
                break;
            case StatementRow::kText: {
                const std::u16string_view text = row.TextAt(i);
                // FromUtf16 takes a byte count, so the units are doubled: the 2 units of "ab" give
                // 4 bytes. A null column, the default case, leaves its appended value as it was
                // made.
                value.SetText(FromUtf16(text.data(), static_cast<int>(text.size() * 2)));
                break;
            }
            case StatementRow::kBlob: {
                const auto bytes = row.BlobAt(i);
                value.SetBlob(bytes.data(), bytes.size());
                break;
            }
            default:
                break;
        }
    }
    AppendRow(std::move(values));
}

}  // namespace storage
