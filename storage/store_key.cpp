#include "storage/store_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/scoped_lock.h"

namespace storage {

namespace {

// The library's key: 32 bytes (AES-256), derived with a salt of 16 bytes at the file's head.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;
using Salt = std::array<unsigned char, kSaltBytes>;
using Key = std::array<unsigned char, kKeyBytes>;

// One store's derived key: the passphrase is held by its digest only.
struct DerivedKey {
    Digest passphrase{};
    Salt salt{};
    Key key{};

    DerivedKey() = default;
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
    ~DerivedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The process's derived keys, wiped when it ends.
class DerivedKeys {
  public:
    bool Find(const Digest& passphrase, const Salt& salt, Key& key) {
        platform::object_lock hold(lock_);
        for (const auto& entry : keys_) {
            if (entry->passphrase == passphrase && entry->salt == salt) {
                key = entry->key;
                return true;
            }
        }
        return false;
    }

    void Keep(const Digest& passphrase, const Salt& salt, const Key& key) {
        platform::object_lock hold(lock_);
        for (const auto& entry : keys_) {
            if (entry->passphrase == passphrase && entry->salt == salt) {
                return;
            }
        }
        auto entry = std::make_unique<DerivedKey>();
        entry->passphrase = passphrase;
        entry->salt = salt;
        entry->key = key;
        keys_.push_back(std::move(entry));
    }

  private:
    platform::critical_section_object lock_;
    std::vector<std::unique_ptr<DerivedKey>> keys_;
};

std::atomic<std::uint64_t> g_derivations{0};

DerivedKeys& Keys() {
    static DerivedKeys keys;
    return keys;
}

// Wipes a key held on the stack when it goes.
struct WipedKey {
    Key key{};
    WipedKey() = default;
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The salt at the head of the connection's file; false for a file shorter than that (new or
// empty: the library makes its salt when it first writes).
bool ReadSalt(sqlite3* handle, Salt& salt) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return false;
    }
    return file->pMethods->xRead(file, salt.data(), static_cast<int>(salt.size()), 0) == SQLITE_OK;
}

// One integer or text row of a pragma; empty when it gives none.
std::string PragmaText(sqlite3* handle, const char* pragma) {
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(handle, pragma, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        if (const unsigned char* text = sqlite3_column_text(statement, 0); text != nullptr) {
            value = reinterpret_cast<const char*>(text);
        }
    }
    sqlite3_finalize(statement);
    return value;
}

// The key derivation the library applies to a passphrase (its defaults, as it reports them):
// the digest and the iteration count. False when it reports one not known here.
bool LibraryDerivation(sqlite3* handle, const EVP_MD*& digest, int& iterations) {
    const std::string count = PragmaText(handle, "PRAGMA cipher_default_kdf_iter");
    iterations = 0;
    for (const char c : count) {
        if (c < '0' || c > '9' || iterations > 100000000) {
            return false;
        }
        iterations = iterations * 10 + (c - '0');
    }
    // Libraries before the algorithm could be chosen derive with HMAC-SHA1 and report none.
    const std::string algorithm = PragmaText(handle, "PRAGMA cipher_default_kdf_algorithm");
    if (algorithm.empty() || algorithm == "PBKDF2_HMAC_SHA1") {
        digest = EVP_sha1();
    } else if (algorithm == "PBKDF2_HMAC_SHA256") {
        digest = EVP_sha256();
    } else if (algorithm == "PBKDF2_HMAC_SHA512") {
        digest = EVP_sha512();
    } else {
        return false;
    }
    return iterations > 0;
}

bool DigestOf(const void* passphrase, int length, Digest& out) {
    unsigned int size = 0;
    out.fill(0);
    return EVP_Digest(passphrase, static_cast<std::size_t>(length), out.data(), &size, EVP_sha256(),
                      nullptr) == 1;
}

// Keys the connection with the raw key and reads the file's first page with it.
bool KeyRaw(sqlite3* handle, const Key& key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // x'<64 hex digits>': the library's form of a raw key.
    std::array<char, 3 + 2 * kKeyBytes> text{};
    text[0] = 'x';
    text[1] = '\'';
    for (std::size_t i = 0; i < key.size(); ++i) {
        text[2 + 2 * i] = kHex[key[i] >> 4];
        text[3 + 2 * i] = kHex[key[i] & 0xF];
    }
    text[text.size() - 1] = '\'';
    const int keyed = sqlite3_key(handle, text.data(), static_cast<int>(text.size()));
    OPENSSL_cleanse(text.data(), text.size());
    return keyed == SQLITE_OK && sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr,
                                              nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

int KeyConnection(sqlite3* handle, const void* passphrase, int length) {
    if (handle == nullptr || passphrase == nullptr || length <= 0) {
        return sqlite3_key(handle, passphrase, length);
    }
    Salt salt{};
    Digest digest{};
    const EVP_MD* kdf = nullptr;
    int iterations = 0;
    if (!ReadSalt(handle, salt) || !DigestOf(passphrase, length, digest) ||
        !LibraryDerivation(handle, kdf, iterations)) {
        return sqlite3_key(handle, passphrase, length);
    }
    WipedKey derived;
    const bool known = Keys().Find(digest, salt, derived.key);
    if (!known) {
        g_derivations.fetch_add(1, std::memory_order_relaxed);
    }
    if (!known &&
        PKCS5_PBKDF2_HMAC(static_cast<const char*>(passphrase), length, salt.data(),
                          static_cast<int>(salt.size()), iterations, kdf,
                          static_cast<int>(derived.key.size()), derived.key.data()) != 1) {
        return sqlite3_key(handle, passphrase, length);
    }
    if (KeyRaw(handle, derived.key)) {
        if (!known) {
            Keys().Keep(digest, salt, derived.key);
        }
        return SQLITE_OK;
    }
    // Not opened with it: the passphrase itself, over whatever the raw key set.
    return sqlite3_key(handle, passphrase, length);
}

std::uint64_t KeyDerivations() {
    return g_derivations.load(std::memory_order_relaxed);
}

}  // namespace storage
