// The 20-byte content id of a download (a task's cid and gcid) with its cached hash, the
// text form of byte strings, and the URL a private "galdren://" link holds. Plain values,
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace download {

class ContentId {
  public:
    static constexpr std::size_t kSize = 20;

    // The zero id (hash 0).
    ContentId() = default;
    ContentId(const void* bytes, std::size_t length) { Assign(bytes, length); }

    // The first 20 bytes when there are at least 20, else the zero id.
    void Assign(const void* bytes, std::size_t length);

    const std::array<std::uint8_t, kSize>& Bytes() const { return bytes_; }
    std::uint32_t Hash() const { return hash_; }
    bool IsZero() const;
    // 40 upper-case hexadecimal digits.
    std::wstring ToString() const;

    friend bool operator==(const ContentId& a, const ContentId& b) {
        return a.hash_ == b.hash_ && a.bytes_ == b.bytes_;
    }

  private:
    std::array<std::uint8_t, kSize> bytes_{};
    std::uint32_t hash_ = 0;
};

// Two upper-case hexadecimal digits per byte, high nibble first; empty for none.
std::wstring BytesToHexText(const void* bytes, std::size_t length);

// The URL of a private link, as narrow text; empty when the text is empty or no such link.
std::string ParseGaldrenUrl(const wchar_t* link);

}  // namespace download
