// The sort keys of a category view: one byte each (bits 0-6 the sortable column, bit 7
// descending), up to eight in a sort property, its stored 64-bit form, and the columns the
// view's task query selects for them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace download {

inline constexpr std::uint8_t kSortKeyEnd = 0x7F;      // column bits of "no key"
inline constexpr std::uint8_t kSortDescending = 0x80;  // direction bit of a key
inline constexpr std::uint32_t kSortKeyCount = 8;
inline constexpr std::uint8_t kSortColumnCount = 21;  // columns 0 to 20

// The query column text of a sortable column (null for none or an unknown column).
const wchar_t* SortColumnSql(std::uint8_t column);
// The task-change bits that can move a task under the column (0 for an unknown column).
std::uint32_t SortColumnChangeMask(std::uint8_t column);

class SortProperty {
  public:
    // A new view's property: no keys, every byte 0xFF.
    SortProperty() { bytes_.fill(0xFF); }

    // Keys in order (only the low byte of each counts); a key whose column came before is
    // dropped, at most eight stay, the other bytes read 0x7F.
    static SortProperty Build(const std::uint32_t* keys, std::uint32_t count);
    static SortProperty FromStoredValue(std::int64_t value);

    // Drops later keys of a column already taken, filling the freed bytes with 0x7F.
    void Normalise();
    bool IsEmpty() const { return (bytes_[0] & kSortKeyEnd) == kSortKeyEnd; }
    // Null `keys`: the number of keys. Otherwise copies at most `count` keys and returns the
    // number copied.
    std::uint32_t GetKeys(std::uint8_t* keys, std::uint32_t count) const;
    std::uint32_t KeyCount() const { return GetKeys(nullptr, 0); }
    // Key i's column; kSortKeyEnd for i >= 8 or past the last key.
    std::uint8_t GetKey(std::uint32_t i) const;
    bool IsDescending(std::uint32_t i) const;
    // True when no key has a query column.
    bool HasNoSqlColumn() const;
    bool IsAffectedBy(std::uint32_t changeMask) const;
    // Byte i of the little-endian value is key i; 0xFF from the first end byte on.
    std::int64_t ToStoredValue() const;

    const std::array<std::uint8_t, kSortKeyCount>& Bytes() const { return bytes_; }
    bool operator==(const SortProperty& other) const = default;

  private:
    std::array<std::uint8_t, kSortKeyCount> bytes_{};
};

// The query columns of `count` keys in order, joined by "," (keys without a column skipped);
// empty when no key has one.
std::wstring BuildSortColumnList(const std::uint8_t* keys, std::uint32_t count);

}  // namespace download
