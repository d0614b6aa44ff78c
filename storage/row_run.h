// Result rows kept compactly: `StatementRow` is the current row of a running query, read in
// place; `RowRun` copies rows into a few shared buffers (one cell per column, texts and
// blobs side by side) that keep their room when cleared, so a reader that fills a run, uses
// it and clears it again allocates nothing per row once the buffers have grown. A `RowRun::Row`
// reads by the rule of `row_columns.h`: a missing or null column reads as the caller's
// fallback, empty text or no bytes; a number converts between the numeric types and reads
// as its decimal text; text or bytes read as 0; text reads up to its first zero unit; bytes
// come only from a blob. Plain data: used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/variant.h"

struct sqlite3_stmt;

namespace storage {

// The current row of a stepped statement: valid until the statement steps again.
class StatementRow {
  public:
    enum Type : std::uint8_t { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

    StatementRow(sqlite3_stmt* statement, int columns) : statement_(statement), columns_(columns) {}

    int ColumnCount() const { return columns_; }
    Type TypeAt(int column) const;
    std::int64_t Int64At(int column) const;
    double DoubleAt(int column) const;
    // UTF-16 units, up to the first zero unit.
    std::u16string_view TextAt(int column) const;
    std::span<const std::uint8_t> BlobAt(int column) const;

  private:
    sqlite3_stmt* statement_;
    int columns_;
};

class RowRun {
  public:
    class Row {
      public:
        Row(const RowRun& run, std::size_t index) : run_(run), index_(index) {}

        const RowRun& Run() const { return run_; }
        std::size_t Index() const { return index_; }

      private:
        const RowRun& run_;
        std::size_t index_;
    };

    // Copies the statement's current row. Every row of a run has the column count of the
    // first one.
    void Append(const StatementRow& row);
    std::size_t RowCount() const { return rows_; }
    Row At(std::size_t index) const { return Row(*this, index); }
    // Forgets the rows and keeps the room.
    void Clear();

  private:
    friend std::int64_t ColumnInt64(const Row& row, std::size_t column, std::int64_t fallback);
    friend std::wstring ColumnText(const Row& row, std::size_t column);
    friend std::vector<std::uint8_t> ColumnBlob(const Row& row, std::size_t column);
    friend std::optional<Variant> ColumnVariant(const Row& row, std::size_t column);

    // A column as read back: the integer, the bits of the float, or where the text (in
    // units) or the bytes start, with their count.
    struct Cell {
        std::int64_t value;
        std::uint32_t length;
        StatementRow::Type type;
    };

    // The cell of `column` in row `index`, or nothing when the column is missing or null.
    std::optional<Cell> CellAt(std::size_t index, std::size_t column) const;
    // The value of a number cell as a value.
    static Variant NumberOf(const Cell& cell);

    std::size_t columns_ = 0;
    std::size_t rows_ = 0;
    // One type and one 8-byte value per column: the integer, the bits of the float, or the
    // offset of the text's or the bytes' length, which stands in front of them.
    std::vector<StatementRow::Type> types_;
    std::vector<std::int64_t> values_;
    std::u16string texts_;
    std::vector<std::uint8_t> bytes_;
};

std::int64_t ColumnInt64(const RowRun::Row& row, std::size_t column, std::int64_t fallback = 0);
std::wstring ColumnText(const RowRun::Row& row, std::size_t column);
std::vector<std::uint8_t> ColumnBlob(const RowRun::Row& row, std::size_t column);
// The column as a value of its own (text as wide text), or nothing when missing or null.
std::optional<Variant> ColumnVariant(const RowRun::Row& row, std::size_t column);

}  // namespace storage
