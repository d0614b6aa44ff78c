/*
 * Copies a 20-byte id from caller bytes and caches a hash of it, which equality compares before
 * the bytes. It writes ids and other byte runs as upper-case hex, and converts a wide link to
 * UTF-8 before the galdren URL decoder reads it.
 */
#include "download/core/base/content_id.h"

#include <algorithm>
#include <cstring>

#include "platform/utf.h"
#include "utility/url.h"

namespace download {

void ContentId::Assign(const void* bytes, std::size_t length) {
    if (bytes == nullptr || length < kSize) {
        bytes_.fill(0);
        hash_ = 0;
        return;
    }
    std::memcpy(bytes_.data(), bytes, kSize);
    // Starts at 1 and folds each byte in order as hash * 31 + byte, wrapping modulo 2^32, so
    // reordered bytes give a different hash.
    std::uint32_t hash = 1;
    for (std::uint8_t byte : bytes_) {
        hash = hash * 31u + byte;
    }
    // Worked example: a fold ending at 0xFFFFFFFF reads as -1 here and is stored as 1.
    const auto value = static_cast<std::int32_t>(hash);
    // The absolute value in 32 bits (INT_MIN stays itself).
    hash_ = value < 0 ? 0u - hash : hash;
}

bool ContentId::IsZero() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::wstring ContentId::ToString() const {
    return BytesToHexText(bytes_.data(), bytes_.size());
}

std::wstring BytesToHexText(const void* bytes, std::size_t length) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    if (bytes == nullptr) {
        return text;
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high nibble indexes the digit table first, so byte 0xA7 becomes "A7".
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0x0F];
    }
    return text;
}

std::string ParseGaldrenUrl(const wchar_t* link) {
    if (link == nullptr || *link == L'\0') {
        return {};
    }
    // The ANSI code page is UTF-8 here.
    return zu::product::velmora::galdren_url::decode(platform::WideToUtf8(link).c_str());
}

}  // namespace download
