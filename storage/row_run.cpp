/*
 * Reads a stepped SQLite statement's current row in place through StatementRow, and copies rows
 * into a RowRun's flat buffers. Append writes one type and one 8-byte value per column, putting
 * text and blob payloads, each behind its length, in side buffers. CellAt reads them back from the
 * same position as a ColumnCell that views the run's buffers.
 */
#include "storage/row_run.h"

#include <sqlite3.h>

#include <bit>
#include <cstring>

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
    // The text is fetched before its byte count, so the count is that of the UTF-16 form just
    // made. Halving the count gives units, and the view ends at the first zero unit.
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
    // An empty blob can come back as a null pointer, so both null and zero length give an empty
    // span.
    if (bytes == nullptr || length <= 0) {
        return {};
    }
    return {bytes, static_cast<std::size_t>(length)};
}

void RowRun::Append(const StatementRow& row) {
    if (rows_ == 0) {
        // The first row fixes the column count: a later row with fewer columns is padded with
        // nulls, and one with more loses its extra columns.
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
                // The float's bits are kept in the integer slot and bit_cast back by CellAt.
                value = std::bit_cast<std::int64_t>(row.DoubleAt(column));
                break;
            case StatementRow::kText: {
                const std::u16string_view text = row.TextAt(column);
                const auto length = static_cast<std::uint32_t>(text.size());
                value = static_cast<std::int64_t>(texts_.size());
                texts_.push_back(static_cast<char16_t>(length & 0xFFFF));
                // The length is stored as two units, low half first: "ab" appended to an empty
                // buffer stores 2, 0, 'a', 'b' with value 0, and the next text starts at offset 4.
                texts_.push_back(static_cast<char16_t>(length >> 16));
                texts_.append(text);
                break;
            }
            case StatementRow::kBlob: {
                const std::span<const std::uint8_t> bytes = row.BlobAt(column);
                const auto length = static_cast<std::uint32_t>(bytes.size());
                value = static_cast<std::int64_t>(bytes_.size());
                const auto* prefix = reinterpret_cast<const std::uint8_t*>(&length);
                // The length's 4 bytes go in native order, and CellAt reads them back in the same
                // order.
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

ColumnCell RowRun::CellAt(std::size_t index, std::size_t column) const {
    ColumnCell cell;
    if (index >= rows_ || column >= columns_) {
        return cell;
    }
    // Cells are stored row by row: with 3 columns, row 2 column 1 sits at 2 * 3 + 1 = 7.
    const std::size_t at = index * columns_ + column;
    const std::int64_t value = values_[at];
    switch (types_[at]) {
        case StatementRow::kInteger:
            cell.kind = ColumnCell::kInteger;
            cell.integer = value;
            break;
        case StatementRow::kFloat:
            cell.kind = ColumnCell::kFloat;
            cell.real = std::bit_cast<double>(value);
            break;
        case StatementRow::kText: {
            const auto offset = static_cast<std::size_t>(value);
            const std::size_t length = static_cast<std::uint32_t>(texts_[offset]) |
                                       (static_cast<std::uint32_t>(texts_[offset + 1]) << 16);
            cell.kind = ColumnCell::kText;
            cell.units = std::u16string_view(texts_.data() + offset + 2, length);
            break;
        }
        case StatementRow::kBlob: {
            const auto offset = static_cast<std::size_t>(value);
            std::uint32_t length = 0;
            // memcpy reads the length because a byte offset need not be aligned for a 32-bit read.
            std::memcpy(&length, bytes_.data() + offset, sizeof length);
            cell.kind = ColumnCell::kBlob;
            cell.bytes =
                std::span<const std::uint8_t>(bytes_.data() + offset + sizeof length, length);
            break;
        }
        default:
            break;
    }
    return cell;
}

}  // namespace storage
