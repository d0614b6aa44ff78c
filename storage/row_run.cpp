#include "storage/row_run.h"

#include <sqlite3.h>

#include <bit>
#include <cstring>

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
        const StatementRow::Type type =
            column < row.ColumnCount() ? row.TypeAt(column) : StatementRow::kNull;
        std::int64_t value = 0;
        switch (type) {
            case StatementRow::kInteger:
                value = row.Int64At(column);
                break;
            case StatementRow::kFloat:
                value = std::bit_cast<std::int64_t>(row.DoubleAt(column));
                break;
            case StatementRow::kText: {
                const std::u16string_view text = row.TextAt(column);
                const auto length = static_cast<std::uint32_t>(text.size());
                value = static_cast<std::int64_t>(texts_.size());
                texts_.push_back(static_cast<char16_t>(length & 0xFFFF));
                texts_.push_back(static_cast<char16_t>(length >> 16));
                texts_.append(text);
                break;
            }
            case StatementRow::kBlob: {
                const std::span<const std::uint8_t> bytes = row.BlobAt(column);
                const auto length = static_cast<std::uint32_t>(bytes.size());
                value = static_cast<std::int64_t>(bytes_.size());
                const auto* prefix = reinterpret_cast<const std::uint8_t*>(&length);
                bytes_.insert(bytes_.end(), prefix, prefix + sizeof length);
                bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
                break;
            }
            default:
                break;
        }
        types_.push_back(type);
        values_.push_back(value);
    }
    ++rows_;
}

void RowRun::Clear() {
    rows_ = 0;
    columns_ = 0;
    types_.clear();
    values_.clear();
    texts_.clear();
    bytes_.clear();
}

std::optional<RowRun::Cell> RowRun::CellAt(std::size_t index, std::size_t column) const {
    if (index >= rows_ || column >= columns_) {
        return std::nullopt;
    }
    const std::size_t at = index * columns_ + column;
    Cell cell{values_[at], 0, types_[at]};
    switch (cell.type) {
        case StatementRow::kNull:
            return std::nullopt;
        case StatementRow::kText: {
            const auto offset = static_cast<std::size_t>(cell.value);
            cell.length = static_cast<std::uint32_t>(texts_[offset]) |
                          (static_cast<std::uint32_t>(texts_[offset + 1]) << 16);
            cell.value += 2;
            break;
        }
        case StatementRow::kBlob: {
            const auto offset = static_cast<std::size_t>(cell.value);
            std::memcpy(&cell.length, bytes_.data() + offset, sizeof cell.length);
            cell.value += sizeof cell.length;
            break;
        }
        default:
            break;
    }
    return cell;
}

Variant RowRun::NumberOf(const Cell& cell) {
    return cell.type == StatementRow::kFloat ? Variant(std::bit_cast<double>(cell.value))
                                             : Variant(cell.value);
}

std::int64_t ColumnInt64(const RowRun::Row& row, std::size_t column, std::int64_t fallback) {
    const std::optional<RowRun::Cell> cell = row.Run().CellAt(row.Index(), column);
    if (!cell) {
        return fallback;
    }
    return cell->type == StatementRow::kInteger || cell->type == StatementRow::kFloat
               ? RowRun::NumberOf(*cell).GetInt64()
               : 0;
}

std::wstring ColumnText(const RowRun::Row& row, std::size_t column) {
    const std::optional<RowRun::Cell> cell = row.Run().CellAt(row.Index(), column);
    if (!cell || cell->type == StatementRow::kBlob) {
        return {};
    }
    if (cell->type != StatementRow::kText) {
        return RowRun::NumberOf(*cell).ToString();
    }
    return FromUtf16(row.Run().texts_.data() + cell->value,
                     static_cast<int>(cell->length * sizeof(char16_t)));
}

std::vector<std::uint8_t> ColumnBlob(const RowRun::Row& row, std::size_t column) {
    const std::optional<RowRun::Cell> cell = row.Run().CellAt(row.Index(), column);
    if (!cell || cell->type != StatementRow::kBlob) {
        return {};
    }
    const auto begin = row.Run().bytes_.begin() + cell->value;
    return std::vector<std::uint8_t>(begin, begin + cell->length);
}

std::optional<Variant> ColumnVariant(const RowRun::Row& row, std::size_t column) {
    const std::optional<RowRun::Cell> cell = row.Run().CellAt(row.Index(), column);
    std::optional<Variant> value;
    if (!cell) {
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
