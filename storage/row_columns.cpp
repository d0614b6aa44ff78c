/*
 * Applies the column-reading rule to rows kept as values. A row's value becomes a cell, and each
 * Cell function turns a cell into the type asked for, so a run's rows and rows of values read
 * alike.
 */
#include "storage/row_columns.h"

#include "storage/sqlite_text.h"

namespace storage {

const Variant* ColumnValue(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    // A value that holds null counts as a missing column, so both read through the same fallback.
    return value != nullptr && !value->IsNull() ? value : nullptr;
}

ColumnCell CellOf(const ParameterList& row, std::size_t column) {
    ColumnCell cell;
    const Variant* value = ColumnValue(row, column);
    if (value == nullptr) {
        return cell;
    }
    switch (value->GetType()) {
        // Both integer widths become one 64-bit integer cell.
        case Variant::kInt32:
        case Variant::kInt64:
            cell.kind = ColumnCell::kInteger;
            cell.integer = value->GetInt64();
            break;
        case Variant::kDouble:
            cell.kind = ColumnCell::kFloat;
            cell.real = value->GetDouble();
            break;
        case Variant::kText: {
            std::size_t length = 0;
            const wchar_t* text = value->GetString(&length);
            cell.kind = ColumnCell::kText;
            // The view points into the value's own text and holds only while the row does.
            cell.text = std::wstring_view(text, length);
            break;
        }
        case Variant::kBlob: {
            std::size_t length = 0;
            const std::uint8_t* bytes = value->GetBlob(&length);
            cell.kind = ColumnCell::kBlob;
            // A blob without bytes stays a blob cell with an empty span, so CellVariant still
            // gives a value for it rather than nothing.
            if (bytes != nullptr) {
                cell.bytes = std::span<const std::uint8_t>(bytes, length);
            }
            break;
        }
        default:
            break;
    }
    return cell;
}

std::int64_t CellInt64(const ColumnCell& cell, std::int64_t fallback) {
    switch (cell.kind) {
        case ColumnCell::kNull:
            return fallback;
        case ColumnCell::kInteger:
            return cell.integer;
        case ColumnCell::kFloat:
            // The cast truncates toward zero: 2.9 reads as 2 and -2.9 as -2. Text and blob fall to
            // the default case and read as 0.
            return static_cast<std::int64_t>(cell.real);
        default:
            return 0;
    }
}

double CellDouble(const ColumnCell& cell, double fallback) {
    switch (cell.kind) {
        case ColumnCell::kNull:
            return fallback;
        case ColumnCell::kInteger:
            return static_cast<double>(cell.integer);
        case ColumnCell::kFloat:
            return cell.real;
        default:
            return 0.0;
    }
}

std::wstring CellText(const ColumnCell& cell) {
    switch (cell.kind) {
        case ColumnCell::kInteger:
            return Variant(cell.integer).ToString();
        case ColumnCell::kFloat:
            return Variant(cell.real).ToString();
        case ColumnCell::kText:
            // A run's cell holds UTF-16 units and FromUtf16 takes bytes: 3 units give 6.
            if (!cell.units.empty()) {
                return FromUtf16(cell.units.data(),
                                 static_cast<int>(cell.units.size() * sizeof(char16_t)));
            }
            // find gives npos when there is no zero, and substr then keeps the whole text.
            return std::wstring(cell.text.substr(0, cell.text.find(L'\0')));
        default:
            return {};
    }
}

std::vector<std::uint8_t> CellBlob(const ColumnCell& cell) {
    if (cell.kind != ColumnCell::kBlob) {
        return {};
    }
    return std::vector<std::uint8_t>(cell.bytes.begin(), cell.bytes.end());
}

std::optional<Variant> CellVariant(const ColumnCell& cell) {
    std::optional<Variant> value;
    switch (cell.kind) {
        case ColumnCell::kInteger:
            value.emplace(cell.integer);
            break;
        case ColumnCell::kFloat:
            value.emplace(cell.real);
            break;
        case ColumnCell::kText:
            // Goes through CellText, so text of either kind becomes wide text by the same rule.
            value.emplace(CellText(cell));
            break;
        case ColumnCell::kBlob:
            value.emplace(Variant::FromBlob(cell.bytes.data(), cell.bytes.size()));
            break;
        default:
            break;
    }
    return value;
}

}  // namespace storage
