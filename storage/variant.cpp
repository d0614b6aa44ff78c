/*
 * Builds values from halves, character buffers and bytes, and reads them back, converting between
 * the numeric alternatives, with reals taken to integers through ClampReal. The type code is the
 * index of the alternative held in value_, so the enum's order must match the alternatives' order,
 * and every reader switches on it.
 */
#include "storage/variant.h"

#include <cmath>
#include <cwchar>
#include <limits>

namespace storage {

Variant Variant::FromInt64Halves(std::uint32_t low, std::int32_t high) {
    // The high half's bits survive the unsigned cast, are shifted up and joined with the low half,
    // then read as signed: high -1 with low 0xFFFFFFFF gives -1, high 1 with low 0 gives
    // 4294967296.
    const auto value = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low);
    return Variant(value);
}

Variant Variant::FromText(const wchar_t* text, std::ptrdiff_t length) {
    if (text == nullptr) {
        return Variant();
    }
    // The length counts characters, not bytes; within a given length, a zero character is copied
    // like any other.
    const std::size_t n = length < 0 ? std::wcslen(text) : static_cast<std::size_t>(length);
    return Variant(std::wstring(text, n));
}

Variant Variant::FromBlob(const void* bytes, std::size_t length) {
    Variant v;
    v.SetBlob(bytes, length);
    return v;
}

Variant Variant::FromBlob(std::vector<std::uint8_t> bytes) {
    Variant v;
    v.value_ = std::move(bytes);
    return v;
}

void Variant::SetBlob(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    // A null pointer still gives a blob, an empty one, not a null value; otherwise `length` bytes
    // are copied.
    value_ = p != nullptr ? std::vector<std::uint8_t>(p, p + length) : std::vector<std::uint8_t>();
}

namespace {

// A stored real read as an integer: truncated toward zero, held to the integer's range, and
// NaN read as 0.
template <class Integer>
Integer ClampReal(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // Both bounds are powers of two, so their double values are exact.
    constexpr double kBelow = static_cast<double>(std::numeric_limits<Integer>::min());
    // For int32 this is 2147483648, one past the maximum, so any value at or beyond it is held to
    // the maximum instead of cast out of range.
    constexpr double kAbove = -kBelow;
    if (value <= kBelow) {
        return std::numeric_limits<Integer>::min();
    }
    if (value >= kAbove) {
        return std::numeric_limits<Integer>::max();
    }
    // Inside the bounds the cast truncates toward zero: -2.7 gives -2.
    return static_cast<Integer>(value);
}

}  // namespace

std::int32_t Variant::GetInt32() const {
    if (GetType() == kDouble) {
        return ClampReal<std::int32_t>(std::get<double>(value_));
    }
    // Reals are clamped at the 32-bit range directly, not clamped to 64 bits first.
    return static_cast<std::int32_t>(GetInt64());
}

std::int64_t Variant::GetInt64() const {
    switch (GetType()) {
        case kInt32:
            return std::get<std::int32_t>(value_);
        case kInt64:
            return std::get<std::int64_t>(value_);
        case kDouble:
            return ClampReal<std::int64_t>(std::get<double>(value_));
        default:
            return 0;
    }
}

double Variant::GetDouble() const {
    switch (GetType()) {
        case kInt32:
            return std::get<std::int32_t>(value_);
        case kInt64:
            // Magnitudes beyond 2^53 may round to the nearest double.
            return static_cast<double>(std::get<std::int64_t>(value_));
        case kDouble:
            return std::get<double>(value_);
        default:
            return 0.0;
    }
}

const wchar_t* Variant::GetString(std::size_t* length) const {
    // Null when another alternative is held; `length` is left untouched then.
    const auto* text = std::get_if<std::wstring>(&value_);
    if (text == nullptr) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = text->size();
    }
    return text->c_str();
}

const std::uint8_t* Variant::GetBlob(std::size_t* length) const {
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value_);
    if (bytes == nullptr) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = bytes->size();
    }
    return bytes->data();
}

std::wstring Variant::ToString() const {
    switch (GetType()) {
        case kInt32:
        case kInt64:
            return std::to_wstring(GetInt64());
        case kDouble: {
            wchar_t buffer[64];
            // Up to 15 significant digits: 0.1 gives "0.1", 1e20 gives "1e+20"; such output fits
            // easily in 64 characters.
            std::swprintf(buffer, 64, L"%.15g", std::get<double>(value_));
            return buffer;
        }
        case kText:
            return std::get<std::wstring>(value_);
        default:
            return {};
    }
}

}  // namespace storage
