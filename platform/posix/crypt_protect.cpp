// CryptProtectData / CryptUnprotectData over AES-256-GCM with a per-user key file in the
// user's profile of the machine folder.
//
// Sealed form: "VPD1" | 12-byte nonce | ciphertext | 16-byte tag. The plaintext is the
// description's length (4 bytes, little endian), its UTF-8 bytes and then the data; the
// optional entropy is authenticated as additional data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypt.h"
#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace {

constexpr char kMagic[4] = {'V', 'P', 'D', '1'};
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Bytes added around the ciphertext: 4 + 12 + 16 = 32. GCM ciphertext is as long as its plaintext,
// so a sealed blob is always the plaintext size plus 32.
constexpr std::size_t kOverhead = sizeof(kMagic) + kNonceSize + kTagSize;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Key bytes that are wiped when they go out of scope.
struct Key {
    // Zero-filled until a reader or RAND_bytes fills it. The destructor wipes it on every return
    // path, including early failures.
    unsigned char bytes[kKeySize] = {};
    ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// Creates each prefix of the path that ends before a slash, then the whole path, all with mode
// 0700. A folder that already exists counts as made. For "/a/b/c" the search starts past index 1,
// so it makes "/a", "/a/b" and then "/a/b/c"; the last pass finds no slash and takes the whole
// string.
bool MakeFolders(const std::string& path) {
    std::size_t pos = 1;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// True only when the file gives exactly 32 bytes, so a short, long or unreadable file reads as no
// key.
bool ReadKeyFile(const std::string& path, Key& key) {
    std::string bytes;
    if (platform::detail::ReadWholeFile(path, bytes, nullptr, kKeySize) != 0 ||
        bytes.size() != kKeySize) {
        return false;
    }
    std::memcpy(key.bytes, bytes.data(), kKeySize);
    // The string's heap copy of the key is wiped once the bytes are in the Key.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

// The user's key: read from the profile, or made there (mode 0600) on first use. Threads of
// this process make it one at a time; each maker writes a temporary file of a name no one else
// holds (created exclusively) and links it in as the key, which fails when another process
// made the key first. Every caller takes the key as the key file holds it, so a secret is
// sealed only with the key that later opens it.
bool LoadUserKey(Key& key) {
    // Held only while making the key. The first read below runs without it, so callers whose key
    // file exists never wait.
    static std::mutex making;
    std::string profile;
    const std::wstring windowsPath = L"C:\\users\\" + platform::MachineUserName();
    if (!platform::ToHostPath(windowsPath.c_str(), profile)) {
        return false;
    }
    const std::string folder = profile + "/AppData/Roaming/Microsoft/Protect";
    const std::string path = folder + "/user.key";
    if (ReadKeyFile(path, key)) {
        return true;
    }
    std::lock_guard<std::mutex> guard(making);
    // Read again under the lock, because another thread may have made the key while this one
    // waited.
    if (ReadKeyFile(path, key)) {
        return true;
    }
    if (!MakeFolders(folder)) {
        return false;
    }
    Key fresh;
    if (RAND_bytes(fresh.bytes, kKeySize) != 1) {
        return false;
    }
    // Put in place only when no other process made the key first; then its key holds.
    const int error = platform::detail::WriteNewFile(
        path, std::string_view(reinterpret_cast<const char*>(fresh.bytes), kKeySize), 0600);
    // EEXIST means another process linked its key first. Either way the file is read back, so this
    // call uses whatever key ended up on disk.
    const bool ok = error == 0 || error == EEXIST;
    return ok && ReadKeyFile(path, key);
}

// Copies into a LocalAlloc block that the caller frees with LocalFree. An empty copy still gets a
// one-byte block, so success always hands back a non-null pointer and null means the allocation
// failed.
BYTE* CopyToLocal(const unsigned char* bytes, std::size_t size) {
    auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size));
    if (out != nullptr && size != 0) {
        std::memcpy(out, bytes, size);
    }
    return out;
}

// Writes the magic, a fresh random nonce, the ciphertext and the tag straight into `sealed`.
// Entropy goes in as additional data (null output) before the plaintext, so it is not stored and
// Open must be given the same bytes; empty entropy is the same as none. GCM writes nothing at
// Final, so the tag lands right after the ciphertext.
bool Seal(const Key& key, const std::vector<unsigned char>& plain, const DATA_BLOB* entropy,
          std::vector<unsigned char>& sealed) {
    sealed.assign(kOverhead + plain.size(), 0);
    std::memcpy(sealed.data(), kMagic, sizeof(kMagic));
    unsigned char* nonce = sealed.data() + sizeof(kMagic);
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + plain.size();
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        return false;
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1) {
        return false;
    }
    if (entropy != nullptr && entropy->cbData != 0 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, entropy->pbData,
                          static_cast<int>(entropy->cbData)) != 1) {
        return false;
    }
    if (EVP_EncryptUpdate(context.get(), cipher, &length, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipher + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
        return false;
    }
    return true;
}

// Reverses Seal. A blob shorter than 32 bytes or without the magic is refused before any cipher
// work, while exactly 32 bytes gives an empty plaintext. The tag is set before Final, which fails
// when the key, the entropy or any sealed byte differ; on that failure the partial plaintext is
// wiped and cleared.
bool Open(const Key& key, const BYTE* sealed, std::size_t size, const DATA_BLOB* entropy,
          std::vector<unsigned char>& plain) {
    if (size < kOverhead || std::memcmp(sealed, kMagic, sizeof(kMagic)) != 0) {
        return false;
    }
    const BYTE* nonce = sealed + sizeof(kMagic);
    const BYTE* cipher = nonce + kNonceSize;
    const std::size_t cipherSize = size - kOverhead;
    unsigned char tag[kTagSize];
    // Copied out because the tag control call takes a writable pointer and the input is const.
    std::memcpy(tag, cipher + cipherSize, kTagSize);
    plain.assign(cipherSize, 0);
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1) {
        return false;
    }
    if (entropy != nullptr && entropy->cbData != 0 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, entropy->pbData,
                          static_cast<int>(entropy->cbData)) != 1) {
        return false;
    }
    if (EVP_DecryptUpdate(context.get(), plain.data(), &length, cipher,
                          static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + length, &length) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        plain.clear();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// The reserved, prompt and flag arguments are ignored. A non-empty blob or entropy with a null
// pointer is refused, and a null description seals as an empty one. For example, description "ab"
// with 10 data bytes gives a 16-byte plaintext and a 48-byte sealed blob.
BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                             PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* pDataOut) {
    if (pDataIn == nullptr || pDataOut == nullptr ||
        (pDataIn->cbData != 0 && pDataIn->pbData == nullptr) ||
        (pOptionalEntropy != nullptr && pOptionalEntropy->cbData != 0 &&
         pOptionalEntropy->pbData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Key key;
    if (!LoadUserKey(key)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const std::string description =
        szDataDescr != nullptr ? platform::WideToUtf8(szDataDescr) : std::string();
    std::vector<unsigned char> plain(4 + description.size() + pDataIn->cbData);
    const auto descriptionSize = static_cast<std::uint32_t>(description.size());
    // Little-endian length: 300 is stored as 0x2C, 0x01, 0x00, 0x00.
    for (int i = 0; i < 4; ++i) {
        plain[static_cast<std::size_t>(i)] = static_cast<unsigned char>(descriptionSize >> (8 * i));
    }
    std::memcpy(plain.data() + 4, description.data(), description.size());
    if (pDataIn->cbData != 0) {
        std::memcpy(plain.data() + 4 + description.size(), pDataIn->pbData, pDataIn->cbData);
    }
    std::vector<unsigned char> sealed;
    const bool sealedOk = Seal(key, plain, pOptionalEntropy, sealed);
    // Wiped before the result is checked, so the plaintext copy is cleared on failure too.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!sealedOk) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    BYTE* out = CopyToLocal(sealed.data(), sealed.size());
    if (out == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    pDataOut->pbData = out;
    pDataOut->cbData = static_cast<DWORD>(sealed.size());
    return TRUE;
}

// Opens the blob, reads the 4-byte length and checks that it fits. It then returns the data and,
// when asked, the description, both in LocalAlloc blocks for the caller to LocalFree. Any failure
// leaves the caller's outputs unassigned.
BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                               DATA_BLOB* pOptionalEntropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                               DWORD, DATA_BLOB* pDataOut) {
    if (pDataIn == nullptr || pDataOut == nullptr ||
        (pDataIn->cbData != 0 && pDataIn->pbData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Key key;
    if (!LoadUserKey(key)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::vector<unsigned char> plain;
    // Fewer than 4 plaintext bytes cannot hold the length field.
    if (!Open(key, pDataIn->pbData, pDataIn->cbData, pOptionalEntropy, plain) || plain.size() < 4) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::uint32_t descriptionSize = 0;
    for (int i = 0; i < 4; ++i) {
        descriptionSize |= static_cast<std::uint32_t>(plain[static_cast<std::size_t>(i)])
                           << (8 * i);
    }
    // The description must fit in what follows the length. With 16 plaintext bytes the length may
    // be at most 12, leaving the rest, possibly nothing, as data.
    if (descriptionSize > plain.size() - 4) {
        OPENSSL_cleanse(plain.data(), plain.size());
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const std::size_t dataOffset = 4 + descriptionSize;
    BYTE* out = CopyToLocal(plain.data() + dataOffset, plain.size() - dataOffset);
    LPWSTR description = nullptr;
    if (out != nullptr && ppszDataDescr != nullptr) {
        const std::wstring text = platform::Utf8ToWide(
            std::string_view(reinterpret_cast<const char*>(plain.data() + 4), descriptionSize));
        description =
            static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
        if (description != nullptr) {
            std::wmemcpy(description, text.c_str(), text.size() + 1);
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    // If either needed block is missing, the data block is freed and nothing is handed back.
    if (out == nullptr || (ppszDataDescr != nullptr && description == nullptr)) {
        LocalFree(out);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (ppszDataDescr != nullptr) {
        *ppszDataDescr = description;
    }
    pDataOut->pbData = out;
    pDataOut->cbData = static_cast<DWORD>(plain.size() - dataOffset);
    return TRUE;
}

}  // extern "C"
