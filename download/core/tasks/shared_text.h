// An immutable text that several tasks can hold at once: tasks loaded one after another
// keep one copy of a text they have in common (a save folder, a referring page). Reads as a
// `const std::wstring&`; assigning gives the holder a text of its own. One thread at a time.
#pragma once

#include <cwchar>
#include <memory>
#include <string>

namespace download {

class SharedText {
  public:
    SharedText() = default;

    SharedText& operator=(std::wstring text) {
        text_ = text.empty() ? nullptr : std::make_shared<const std::wstring>(std::move(text));
        return *this;
    }

    const std::wstring& str() const { return text_ ? *text_ : Empty(); }
    operator const std::wstring&() const { return str(); }  // NOLINT(google-explicit-constructor)
    const wchar_t* c_str() const { return str().c_str(); }
    bool empty() const { return !text_; }

    // Holds the same characters as `other` when the two texts are equal.
    void ShareIfEqual(const SharedText& other) {
        if (text_ != other.text_ && str() == other.str()) {
            text_ = other.text_;
        }
    }

    friend bool operator==(const SharedText& a, const std::wstring& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const wchar_t* b) {
        return b != nullptr && a.str() == b;
    }

  private:
    static const std::wstring& Empty() {
        static const std::wstring empty;
        return empty;
    }

    std::shared_ptr<const std::wstring> text_;
};

}  // namespace download
