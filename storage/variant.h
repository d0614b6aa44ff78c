// Typed value that carries parameters and result columns between commands and statements
// (`Variant`), and the owned list of values that makes a parameter list or a result row
// (`ParameterList`). Plain data: used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace storage {

class Variant {
  public:
    // Type codes, as stored callers see them.
    enum Type : int { kNull = 0, kInt32 = 1, kInt64 = 2, kDouble = 3, kText = 4, kBlob = 5 };

    Variant() = default;
    explicit Variant(std::int32_t value) : value_(value) {}
    explicit Variant(std::int64_t value) : value_(value) {}
    explicit Variant(double value) : value_(value) {}
    explicit Variant(std::wstring text) : value_(std::move(text)) {}

    static Variant FromInt64Halves(std::uint32_t low, std::int32_t high);
    // A copy of `length` characters of `text`; a negative length reads up to the
    // terminator; a null `text` gives a null value.
    static Variant FromText(const wchar_t* text, std::ptrdiff_t length);
    static Variant FromBlob(const void* bytes, std::size_t length);
    static Variant FromBlob(std::vector<std::uint8_t> bytes);

    // Setters replace (and free) the value held before.
    void SetNull() { value_ = std::monostate{}; }
    void SetInt32(std::int32_t value) { value_ = value; }
    void SetInt64(std::int64_t value) { value_ = value; }
    void SetDouble(double value) { value_ = value; }
    void SetText(std::wstring text) { value_ = std::move(text); }
    void SetBlob(const void* bytes, std::size_t length);

    Type GetType() const { return static_cast<Type>(value_.index()); }
    bool IsNull() const { return GetType() == kNull; }
    // Numbers convert between the numeric types; other types give 0.
    std::int32_t GetInt32() const;
    std::int64_t GetInt64() const;
    double GetDouble() const;
    // Text pointer (zero-terminated) and length for a text value; null otherwise.
    const wchar_t* GetString(std::size_t* length = nullptr) const;
    // Bytes and their count for a blob value; null otherwise (also for an empty blob).
    const std::uint8_t* GetBlob(std::size_t* length = nullptr) const;
    // The value as wide text: numbers in decimal, text as it is, null and blobs empty.
    std::wstring ToString() const;

    bool operator==(const Variant& other) const = default;

  private:
    std::variant<std::monostate, std::int32_t, std::int64_t, double, std::wstring,
                 std::vector<std::uint8_t>>
        value_;
};

// Owned values by position: parameter i is SQLite's ?(i+1); row column i is select-list
// column i. Positions may be empty.
class ParameterList {
  public:
    ParameterList() = default;
    ParameterList(const ParameterList&) = delete;
    ParameterList& operator=(const ParameterList&) = delete;
    virtual ~ParameterList() = default;

    std::size_t Count() const { return values_.size(); }
    // The value at `index`, or null for an empty or missing position. Valid until the list
    // grows or the position is set again.
    Variant* At(std::size_t index) const {
        return index < values_.size() && values_[index].has_value()
                   ? const_cast<Variant*>(&*values_[index])
                   : nullptr;
    }
    // Makes `index` a valid position (new positions empty).
    void EnsureSize(std::size_t index) {
        if (values_.size() <= index) {
            values_.resize(index + 1);
        }
    }
    // Stores `value` at `index` (a null one empties it), growing the list.
    void Set(std::size_t index, std::unique_ptr<Variant> value) {
        EnsureSize(index);
        if (value != nullptr) {
            values_[index] = std::move(*value);
        } else {
            values_[index].reset();
        }
    }
    void Set(std::size_t index, Variant value) {
        EnsureSize(index);
        values_[index] = std::move(value);
    }
    void Append(std::unique_ptr<Variant> value) {
        if (value != nullptr) {
            values_.emplace_back(std::move(*value));
        } else {
            values_.emplace_back();
        }
    }
    void Append(Variant value) { values_.emplace_back(std::move(value)); }
    // A new null value at the end, to be set in place.
    Variant& AppendValue() { return values_.emplace_back().emplace(); }
    void Reserve(std::size_t count) { values_.reserve(count); }
    void Clear() { values_.clear(); }

  private:
    // Held in place: one allocation for the whole list.
    std::vector<std::optional<Variant>> values_;
};

}  // namespace storage
