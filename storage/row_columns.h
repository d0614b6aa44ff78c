// Typed reads of one column of a result row, with the one rule every reader of rows follows:
// - a missing column reads as a null one: no value, the caller's fallback for a number,
//   empty text, no bytes;
// - a number converts between the numeric types; text or bytes read as 0 (text is not
//   parsed);
// - text reads up to its first zero unit, as a text column read from the database ends at
//   its stored terminator; a number reads as its decimal text, bytes as empty text;
// - bytes come only from a blob.
// A kind of row takes part by giving its columns as cells, `CellOf(row, column)`: a row kept
// as values (`ParameterList`) here, a row of a `RowRun` in `row_run.h`. The reads below are
// written once, over the cell. Plain functions: the row is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/variant.h"

namespace storage {

// One column of a row, read in place: valid while the row is and until it changes. Text is
// held as wide characters by a row of values and as UTF-16 units by a run; one of the two
// views is set.
struct ColumnCell {
    enum Kind : std::uint8_t { kNull, kInteger, kFloat, kText, kBlob };

    Kind kind = kNull;
    std::int64_t integer = 0;             // kInteger
    double real = 0.0;                    // kFloat
    std::wstring_view text;               // kText of a row of values
    std::u16string_view units;            // kText of a run
    std::span<const std::uint8_t> bytes;  // kBlob
};

// The value at `column`, or null when the column is missing or holds null.
const Variant* ColumnValue(const ParameterList& row, std::size_t column);
// The cell of a row kept as values.
ColumnCell CellOf(const ParameterList& row, std::size_t column);

// The rule, over one cell.
std::int64_t CellInt64(const ColumnCell& cell, std::int64_t fallback);
double CellDouble(const ColumnCell& cell, double fallback);
std::wstring CellText(const ColumnCell& cell);
std::vector<std::uint8_t> CellBlob(const ColumnCell& cell);
// The cell as a value of its own (text as wide text), or nothing when null.
std::optional<Variant> CellVariant(const ColumnCell& cell);

// A row that gives its columns as cells.
template <typename Row>
concept CellRow = requires(const Row& row, std::size_t column) {
    { CellOf(row, column) } -> std::same_as<ColumnCell>;
};

template <CellRow Row>
std::int32_t ColumnInt32(const Row& row, std::size_t column, std::int32_t fallback = 0) {
    return static_cast<std::int32_t>(CellInt64(CellOf(row, column), fallback));
}

template <CellRow Row>
std::int64_t ColumnInt64(const Row& row, std::size_t column, std::int64_t fallback = 0) {
    return CellInt64(CellOf(row, column), fallback);
}

template <CellRow Row>
double ColumnDouble(const Row& row, std::size_t column, double fallback = 0.0) {
    return CellDouble(CellOf(row, column), fallback);
}

template <CellRow Row>
std::wstring ColumnText(const Row& row, std::size_t column) {
    return CellText(CellOf(row, column));
}

template <CellRow Row>
std::vector<std::uint8_t> ColumnBlob(const Row& row, std::size_t column) {
    return CellBlob(CellOf(row, column));
}

template <CellRow Row>
std::optional<Variant> ColumnVariant(const Row& row, std::size_t column) {
    return CellVariant(CellOf(row, column));
}

}  // namespace storage
