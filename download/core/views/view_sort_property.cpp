/*
 * Maps sort keys to query columns and change bits, and packs up to eight keys into a SortProperty.
 * Each key byte holds a column in its low seven bits and a descending flag in bit 7; a byte whose
 * column bits are 0x7F ends the list. Build and Normalise keep only the first key of each column.
 * ToStoredValue and FromStoredValue convert to and from a little-endian 64-bit value, and the
 * queries look each key's column up in the table below.
 */
#include "download/core/views/view_sort_property.h"

#include <bitset>

namespace download {
namespace {

struct SortColumn {
    const wchar_t* sql;
    std::uint32_t changeMask;
};

// Indexed by column. sql is the query text, null when the column cannot be sorted in the query,
// and changeMask holds the change bits that can reorder tasks under it. Column 18's text names two
// columns, and column 17's mask of 0 matches no change.
constexpr SortColumn kSortColumns[kSortColumnCount] = {
    {L"SavePath", 0x1},
    {L"Name", 0x8002},
    {L"Description", 0x4},
    {nullptr, 0x8},
    {nullptr, 0x10},
    {L"TotalReceiveValidSize", 0x20},
    {L"TotalSendSize", 0x40},
    {nullptr, 0x80},
    {nullptr, 0x100},
    {L"ResourceSize", 0x200},
    {nullptr, 0x400},
    {nullptr, 0x800},
    {nullptr, 0x1000},
    {L"DownloadingPeriod", 0x2000},
    {nullptr, 0x4000},
    {nullptr, 0},
    {L"Name", 0x8000},
    {L"CreationTime", 0},
    {L"TotalReceiveValidSize, ResourceSize", 0x220},
    {L"CompletionTime", 0x100000},
    {L"RemovingToRecycleTime", 0x10000},
};

// Strips the descending bit, so 0x81 and 0x01 both give column 1.
std::uint8_t ColumnOf(std::uint8_t key) {
    return key & kSortKeyEnd;
}

}  // namespace

const wchar_t* SortColumnSql(std::uint8_t column) {
    return column < kSortColumnCount ? kSortColumns[column].sql : nullptr;
}

std::uint32_t SortColumnChangeMask(std::uint8_t column) {
    return column < kSortColumnCount ? kSortColumns[column].changeMask : 0;
}

SortProperty SortProperty::Build(const std::uint32_t* keys, std::uint32_t count) {
    SortProperty property;
    property.bytes_.fill(kSortKeyEnd);
    // Columns fit in seven bits (0 to 127), so the set covers every value ColumnOf can give.
    std::bitset<129> taken;
    std::uint32_t kept = 0;
    // Example: keys {0x01, 0x81, 0x05} keep 0x01 and 0x05, because 0x81 repeats column 1.
    for (std::uint32_t i = 0; i < count && kept < kSortKeyCount && keys != nullptr; ++i) {
        const auto key = static_cast<std::uint8_t>(keys[i] & 0xFF);
        if (taken.test(ColumnOf(key))) {
            continue;
        }
        taken.set(ColumnOf(key));
        property.bytes_[kept++] = key;
    }
    return property;
}

SortProperty SortProperty::FromStoredValue(std::int64_t value) {
    SortProperty property;
    const auto bits = static_cast<std::uint64_t>(value);
    for (std::uint32_t i = 0; i < kSortKeyCount; ++i) {
        // The bytes are taken as they come, with no deduplication; Normalise can compact them
        // afterwards.
        property.bytes_[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return property;
}

void SortProperty::Normalise() {
    const std::uint32_t n = KeyCount();
    std::bitset<129> taken;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t key = bytes_[i];
        if (taken.test(ColumnOf(key))) {
            continue;
        }
        taken.set(ColumnOf(key));
        bytes_[kept++] = key;
    }
    // Only bytes up to the old key count are reset; bytes after it stay as they were.
    for (std::uint32_t i = kept; i < n; ++i) {
        bytes_[i] = kSortKeyEnd;
    }
}

std::uint32_t SortProperty::GetKeys(std::uint8_t* keys, std::uint32_t count) const {
    std::uint32_t n = 0;
    while (n < kSortKeyCount && ColumnOf(bytes_[n]) != kSortKeyEnd) {
        ++n;
    }
    if (keys == nullptr) {
        return n;
    }
    const std::uint32_t copied = n < count ? n : count;
    for (std::uint32_t i = 0; i < copied; ++i) {
        keys[i] = bytes_[i];
    }
    return copied;
}

std::uint8_t SortProperty::GetKey(std::uint32_t i) const {
    return i < KeyCount() ? ColumnOf(bytes_[i]) : kSortKeyEnd;
}

bool SortProperty::IsDescending(std::uint32_t i) const {
    // Checks only i < 8, not the key count, so an end byte of 0xFF reads as descending.
    return i < kSortKeyCount && (bytes_[i] & kSortDescending) != 0;
}

bool SortProperty::HasNoSqlColumn() const {
    const std::uint32_t n = KeyCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (SortColumnSql(ColumnOf(bytes_[i])) != nullptr) {
            return false;
        }
    }
    return true;
}

bool SortProperty::IsAffectedBy(std::uint32_t changeMask) const {
    const std::uint32_t n = KeyCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        if ((SortColumnChangeMask(ColumnOf(bytes_[i])) & changeMask) != 0) {
            return true;
        }
    }
    return false;
}

std::int64_t SortProperty::ToStoredValue() const {
    const std::uint32_t n = KeyCount();
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < kSortKeyCount; ++i) {
        // Example: keys 0x01 and 0x85 store as 0xFFFFFFFFFFFF8501, whatever fills the bytes after
        // the last key.
        const std::uint64_t byte = i < n ? bytes_[i] : 0xFF;
        value |= byte << (8 * i);
    }
    return static_cast<std::int64_t>(value);
}

std::wstring BuildSortColumnList(const std::uint8_t* keys, std::uint32_t count) {
    std::wstring list;
    for (std::uint32_t i = 0; i < count && keys != nullptr; ++i) {
        // Direction bits are ignored here; keys {1, 18} give "Name,TotalReceiveValidSize,
        // ResourceSize".
        const wchar_t* sql = SortColumnSql(ColumnOf(keys[i]));
        if (sql == nullptr) {
            continue;
        }
        if (!list.empty()) {
            list += L",";
        }
        list += sql;
    }
    return list;
}

}  // namespace download
