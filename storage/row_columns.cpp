#include "storage/row_columns.h"

namespace storage {

const Variant* ColumnValue(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr && !value->IsNull() ? value : nullptr;
}

std::int32_t ColumnInt32(const ParameterList& row, std::size_t column, std::int32_t fallback) {
    const Variant* value = ColumnValue(row, column);
    return value != nullptr ? value->GetInt32() : fallback;
}

std::int64_t ColumnInt64(const ParameterList& row, std::size_t column, std::int64_t fallback) {
    const Variant* value = ColumnValue(row, column);
    return value != nullptr ? value->GetInt64() : fallback;
}

double ColumnDouble(const ParameterList& row, std::size_t column, double fallback) {
    const Variant* value = ColumnValue(row, column);
    return value != nullptr ? value->GetDouble() : fallback;
}

std::wstring ColumnText(const ParameterList& row, std::size_t column) {
    const Variant* value = ColumnValue(row, column);
    if (value == nullptr) {
        return {};
    }
    std::wstring text = value->ToString();
    if (const std::size_t end = text.find(L'\0'); end != std::wstring::npos) {
        text.resize(end);
    }
    return text;
}

std::vector<std::uint8_t> ColumnBlob(const ParameterList& row, std::size_t column) {
    const Variant* value = ColumnValue(row, column);
    std::size_t length = 0;
    const std::uint8_t* bytes = value != nullptr ? value->GetBlob(&length) : nullptr;
    return bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + length)
                            : std::vector<std::uint8_t>();
}

}  // namespace storage
