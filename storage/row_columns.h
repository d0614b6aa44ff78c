// Typed reads of one column of a result row (`ParameterList`), with the one rule every
// reader of rows follows:
// - a missing column reads as a null one: no value, the caller's fallback for a number,
//   empty text, no bytes;
// - a number converts between the numeric types; text or bytes read as 0 (text is not
//   parsed);
// - text reads up to its first zero unit, as a text column read from the database ends at
//   its stored terminator; a number reads as its decimal text, bytes as empty text;
// - bytes come only from a blob.
// Plain functions: the row is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/variant.h"

namespace storage {

// The value at `column`, or null when the column is missing or holds null.
const Variant* ColumnValue(const ParameterList& row, std::size_t column);

std::int32_t ColumnInt32(const ParameterList& row, std::size_t column, std::int32_t fallback = 0);
std::int64_t ColumnInt64(const ParameterList& row, std::size_t column, std::int64_t fallback = 0);
double ColumnDouble(const ParameterList& row, std::size_t column, double fallback = 0.0);
std::wstring ColumnText(const ParameterList& row, std::size_t column);
std::vector<std::uint8_t> ColumnBlob(const ParameterList& row, std::size_t column);

}  // namespace storage
