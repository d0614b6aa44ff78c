#include "storage/row_run.h"

#include <sqlite3.h>

#include <bit>

#include "storage/sqlite_text.h"

namespace storage {

StatementRow::Type StatementRow::TypeAt(int column) const {
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            return kInteger;
        case SQLITE_FLOAT:
            return kFloat;
        case SQLITE_TEXT:
            return kText;
        case SQLITE_BLOB:
            return kBlob;
        default:
            return kNull;
    }
}

std::int64_t StatementRow::Int64At(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double StatementRow::DoubleAt(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::u16string_view StatementRow::TextAt(int column) const {
    const auto* units = static_cast<const char16_t*>(sqlite3_column_text16(statement_, column));
    if (units == nullptr) {
        return {};
    }
    const std::u16string_view text(
        units, static_cast<std::size_t>(sqlite3_column_bytes16(statement_, column)) / 2);
    return text.substr(0, text.find(u'\0'));
}

std::span<const std::uint8_t> StatementRow::BlobAt(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    if (bytes == nullptr || length <= 0) {
        return {};
    }
    return {bytes, static_cast<std::size_t>(length)};
}

void RowRun::Append(const StatementRow& row) {
    if (rows_ == 0) {
        columns_ = static_cast<std::size_t>(row.ColumnCount());
    }
    for (std::size_t i = 0; i < columns_; ++i) {
        const int column = static_cast<int>(i);
        Cell& cell = cells_.emplace_back();
        cell.type = column < row.ColumnCount() ? row.TypeAt(column) : StatementRow::kNull;
        cell.value = 0;
        cell.length = 0;
        switch (cell.type) {
            case StatementRow::kInteger:
                cell.value = row.Int64At(column);
                break;
            case StatementRow::kFloat:
                cell.value = std::bit_cast<std::int64_t>(row.DoubleAt(column));
                break;
            case StatementRow::kText: {
                const std::u16string_view text = row.TextAt(column);
                cell.value = static_cast<std::int64_t>(texts_.size());
                cell.length = static_cast<std::uint32_t>(text.size());
                texts_.append(text);
                break;
            }
            case StatementRow::kBlob: {
                const std::span<const std::uint8_t> bytes = row.BlobAt(column);
                cell.value = static_cast<std::int64_t>(bytes_.size());
                cell.length = static_cast<std::uint32_t>(bytes.size());
                bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
                break;
            }
            default:
                break;
        }
    }
    ++rows_;
}

void RowRun::Clear() {
    rows_ = 0;
    columns_ = 0;
    cells_.clear();
    texts_.clear();
    bytes_.clear();
}

const RowRun::Cell* RowRun::CellAt(std::size_t index, std::size_t column) const {
    if (index >= rows_ || column >= columns_) {
        return nullptr;
    }
    const Cell& cell = cells_[index * columns_ + column];
    return cell.type == StatementRow::kNull ? nullptr : &cell;
}

Variant RowRun::NumberOf(const Cell& cell) {
    return cell.type == StatementRow::kFloat ? Variant(std::bit_cast<double>(cell.value))
                                             : Variant(cell.value);
}

std::int64_t ColumnInt64(const RowRun::Row& row, std::size_t column, std::int64_t fallback) {
    const RowRun::Cell* cell = row.Run().CellAt(row.Index(), column);
    if (cell == nullptr) {
        return fallback;
    }
    return cell->type == StatementRow::kInteger || cell->type == StatementRow::kFloat
               ? RowRun::NumberOf(*cell).GetInt64()
               : 0;
}

std::wstring ColumnText(const RowRun::Row& row, std::size_t column) {
    const RowRun::Cell* cell = row.Run().CellAt(row.Index(), column);
    if (cell == nullptr || cell->type == StatementRow::kBlob) {
        return {};
    }
    if (cell->type != StatementRow::kText) {
        return RowRun::NumberOf(*cell).ToString();
    }
    return FromUtf16(row.Run().texts_.data() + cell->value,
                     static_cast<int>(cell->length * sizeof(char16_t)));
}

std::vector<std::uint8_t> ColumnBlob(const RowRun::Row& row, std::size_t column) {
    const RowRun::Cell* cell = row.Run().CellAt(row.Index(), column);
    if (cell == nullptr || cell->type != StatementRow::kBlob) {
        return {};
    }
    const auto begin = row.Run().bytes_.begin() + cell->value;
    return std::vector<std::uint8_t>(begin, begin + cell->length);
}

std::optional<Variant> ColumnVariant(const RowRun::Row& row, std::size_t column) {
    const RowRun::Cell* cell = row.Run().CellAt(row.Index(), column);
    std::optional<Variant> value;
    if (cell == nullptr) {
        return value;
    }
    if (cell->type == StatementRow::kText) {
        value.emplace(ColumnText(row, column));
    } else if (cell->type == StatementRow::kBlob) {
        value.emplace(Variant::FromBlob(row.Run().bytes_.data() + cell->value, cell->length));
    } else {
        value.emplace(RowRun::NumberOf(*cell));
    }
    return value;
}

}  // namespace storage
