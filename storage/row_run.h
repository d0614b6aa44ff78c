// Result rows kept compactly: `StatementRow` is the current row of a running query, read in
// place; `RowRun` copies rows into a few shared buffers (one cell per column, texts and
// blobs side by side) that keep their room when cleared, so a reader that fills a run, uses
// it and clears it again allocates nothing per row once the buffers have grown. A `RowRun::Row`
// gives its columns as cells and so reads through the column functions of `row_columns.h`
// (`ColumnInt64`, `ColumnText`, `ColumnBlob`, `ColumnVariant`, ...), by their one rule. Plain
// data: used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/row_columns.h"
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

    // The cell of `column` in row `index`; a null one when the column is missing or null.
    ColumnCell CellAt(std::size_t index, std::size_t column) const;

  private:
    std::size_t columns_ = 0;
    std::size_t rows_ = 0;
    // One type and one 8-byte value per column: the integer, the bits of the float, or the
    // offset of the text's or the bytes' length, which stands in front of them.
    std::vector<StatementRow::Type> types_;
    std::vector<std::int64_t> values_;
    std::u16string texts_;
    std::vector<std::uint8_t> bytes_;
};

// The cell of a row kept in a run.
inline ColumnCell CellOf(const RowRun::Row& row, std::size_t column) {
    return row.Run().CellAt(row.Index(), column);
}

}  // namespace storage
