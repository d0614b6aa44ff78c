/*
 * Stores secrets sealed for the current user and reads them back. Seal and Open wrap
 * CryptProtectData and CryptUnprotectData with a fixed entropy, and LocalBlob wipes and frees what
 * those calls return. The public functions add the header that marks a sealed blob: empty input
 * stays empty, and unsealed input is read as it stands. URLs go through the user-information span.
 * ProtectUrl swaps that span for the mark and the sealed bytes in uppercase hexadecimal, ReadUrl
 * reverses this, and DownloadUrlKey drops the span to give one key for every stored form of a URL.
 */
#include "download/core/taskdb/task_db_secret.h"

#include <cstring>

#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/url.h"

namespace download {
namespace {

// Every sealed blob starts with these 8 bytes, and IsProtectedSecret tells sealed from unsealed
// values by them alone.
constexpr std::uint8_t kHeader[8] = {'T', 'D', 'B', 'S', 'E', 'C', '1', 0};
// Ties sealed values to this use, so bytes sealed for another purpose do not open here.
constexpr char kEntropy[] = "TaskDb.dat secret";

DATA_BLOB EntropyBlob() {
    // The size leaves out the terminator, so only the characters of kEntropy count; a sealed value
    // opens only with this exact entropy.
    return DATA_BLOB{static_cast<DWORD>(sizeof(kEntropy) - 1),
                     reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
}

// Frees the LocalAlloc'd output of the protection calls, wiping it first.
struct LocalBlob {
    // Filled by the protection calls; it stays null when they fail, so the destructor frees
    // nothing.
    DATA_BLOB blob{0, nullptr};
    LocalBlob() = default;
    // Copying is deleted, so the buffer is wiped and freed exactly once.
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;
    ~LocalBlob() {
        if (blob.pbData != nullptr) {
            std::memset(blob.pbData, 0, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

std::unique_ptr<storage::Variant> Seal(const std::uint8_t* bytes, std::size_t length) {
    DATA_BLOB in{static_cast<DWORD>(length), const_cast<BYTE*>(bytes)};
    DATA_BLOB entropy = EntropyBlob();
    LocalBlob out;
    // CRYPTPROTECT_UI_FORBIDDEN keeps the call from prompting; when it fails, the caller gets null
    // and writes no secret.
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
        return nullptr;
    }
    // The stored value is the header followed by the sealed bytes, so its length is always 8 more
    // than the sealed output.
    std::vector<std::uint8_t> stored(kHeader, kHeader + sizeof(kHeader));
    stored.insert(stored.end(), out.blob.pbData, out.blob.pbData + out.blob.cbData);
    return std::make_unique<storage::Variant>(storage::Variant::FromBlob(std::move(stored)));
}

// Opens a sealed value; false (with a trace that names no value) when it does not open.
bool Open(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint8_t>& secret) {
    // The length is reduced by the header size, so the caller must first pass IsProtectedSecret,
    // which guarantees more bytes than the header.
    DATA_BLOB in{static_cast<DWORD>(length - sizeof(kHeader)),
                 const_cast<BYTE*>(bytes + sizeof(kHeader))};
    DATA_BLOB entropy = EntropyBlob();
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
        OutputDebugStringW(L"TaskDb: a stored secret does not open for this user; read as empty\n");
        return false;
    }
    // Copied out before `out` wipes and frees the buffer on return.
    secret.assign(out.blob.pbData, out.blob.pbData + out.blob.cbData);
    return true;
}

// Marks user information that ProtectUrl sealed; ReadUrl opens only span text that starts with it.
constexpr std::wstring_view kSealedUrlMark = L"~sealed~";

// Where a URL's user information lies: [start, at) with the '@' at `at`; false without one
// (`start` is then the authority's start, when the URL has one, and left as it was otherwise).
// The authority starts after a run of '/' and '\\' that follows the scheme's ':' or starts the
// URL, as for every other writer that masks or seals a URL.
bool UserInfoSpan(std::wstring_view url, std::size_t& start, std::size_t& at) {
    return zu::win32::net::user_info_span(url, start, at);
}

// Only uppercase digits are accepted, matching what ProtectUrl writes; lowercase input makes
// FromHex fail, and ReadUrl then returns the URL unchanged.
int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// An odd length or any non-digit fails; `bytes` may already be partly filled when that happens.
bool FromHex(std::wstring_view text, std::vector<std::uint8_t>& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.resize(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

}  // namespace

std::unique_ptr<storage::Variant> ProtectSecret(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        // An empty input is stored as an empty blob rather than sealed, so it never fails.
        return std::make_unique<storage::Variant>(storage::Variant::FromBlob(nullptr, 0));
    }
    return Seal(bytes.data(), bytes.size());
}

std::unique_ptr<storage::Variant> ProtectSecretText(std::wstring_view text) {
    if (text.empty()) {
        return std::make_unique<storage::Variant>(std::wstring());
    }
    std::string utf8 = platform::WideToUtf8(text);
    auto stored = Seal(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
    // Wipes the plain UTF-8 copy once it has been sealed, whether sealing worked or not.
    std::memset(utf8.data(), 0, utf8.size());
    return stored;
}

bool IsProtectedSecret(const std::uint8_t* bytes, std::size_t length) {
    return bytes != nullptr && length > sizeof(kHeader) &&
           std::memcmp(bytes, kHeader, sizeof(kHeader)) == 0;
}

std::vector<std::uint8_t> ReadSecret(const storage::Variant& stored) {
    std::vector<std::uint8_t> secret;
    // Text values were stored before sealing existed; their bytes are the UTF-8 form of the text.
    if (stored.GetType() == storage::Variant::kText) {
        const std::string utf8 = platform::WideToUtf8(stored.GetString());
        secret.assign(utf8.begin(), utf8.end());
        return secret;
    }
    std::size_t length = 0;
    const std::uint8_t* bytes = stored.GetBlob(&length);
    if (bytes == nullptr) {
        return secret;
    }
    if (!IsProtectedSecret(bytes, length)) {
        secret.assign(bytes, bytes + length);
        return secret;
    }
    // When the value does not open, Open leaves `secret` empty, so the result is empty.
    Open(bytes, length, secret);
    return secret;
}

std::wstring ReadSecretText(const storage::Variant& stored) {
    if (stored.GetType() == storage::Variant::kText) {
        return stored.GetString();
    }
    std::vector<std::uint8_t> secret = ReadSecret(stored);
    std::wstring text = platform::Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    if (!secret.empty()) {
        // Wipes the opened bytes once they have been turned into the wide string.
        std::memset(secret.data(), 0, secret.size());
    }
    return text;
}

std::optional<std::wstring> ProtectUrl(std::wstring_view url) {
    std::size_t start = 0;
    std::size_t at = 0;
    if (!UserInfoSpan(url, start, at) || at == start) {
        return std::wstring(url);
    }
    const std::unique_ptr<storage::Variant> sealed =
        ProtectSecretText(url.substr(start, at - start));
    std::size_t length = 0;
    const std::uint8_t* bytes = sealed != nullptr ? sealed->GetBlob(&length) : nullptr;
    // A sealed value that is not a blob means sealing failed; nullopt tells the caller not to
    // write the URL.
    if (bytes == nullptr) {
        return std::nullopt;
    }
    // Each sealed byte becomes two uppercase digits, high nibble first; for example 0x3C becomes
    // "3C".
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring stored(url.substr(0, start));
    stored += kSealedUrlMark;
    for (std::size_t i = 0; i < length; ++i) {
        stored += kDigits[bytes[i] >> 4];
        stored += kDigits[bytes[i] & 0x0F];
    }
    // `url.substr(at)` keeps the '@', so the stored form reads head, mark, hexadecimal digits,
    // then "@host...".
    stored += url.substr(at);
    return stored;
}

bool DownloadUrlKey(std::wstring_view url, std::wstring& key, std::wstring& head,
                    std::wstring& tail) {
    head.clear();
    tail.clear();
    key = url;
    // The authority's start is given even when it holds no user information.
    std::size_t start = std::wstring_view::npos;
    std::size_t at = 0;
    const bool userInfo = UserInfoSpan(url, start, at);
    // `start` is still npos only when UserInfoSpan found no authority; the key then stays the URL
    // and both ends stay empty.
    if (start >= url.size()) {
        return false;
    }
    head = url.substr(0, start);
    tail = url.substr(userInfo ? at + 1 : start);
    key = head + tail;
    return true;
}

std::wstring ReadUrl(std::wstring_view stored) {
    std::size_t start = 0;
    std::size_t at = 0;
    if (!UserInfoSpan(stored, start, at)) {
        return std::wstring(stored);
    }
    const std::wstring_view info = stored.substr(start, at - start);
    std::vector<std::uint8_t> bytes;
    if (info.substr(0, kSealedUrlMark.size()) != kSealedUrlMark ||
        !FromHex(info.substr(kSealedUrlMark.size()), bytes) ||
        !IsProtectedSecret(bytes.data(), bytes.size())) {
        return std::wstring(stored);
    }
    const std::wstring secret = ReadSecretText(storage::Variant::FromBlob(std::move(bytes)));
    std::wstring url(stored.substr(0, start));
    // When the secret did not open, or opened empty, both the user information and its '@' are
    // left out.
    if (!secret.empty()) {
        url += secret;
        url += L'@';
    }
    url += stored.substr(at + 1);
    return url;
}

}  // namespace download
