// AES over the crypto library's cipher; the framing and padding rules are ours.
// The single-block calls keep the round keys in a caller-owned record, which the newer
// cipher objects of the library do not allow.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "utility/aes.h"

#include <climits>
#include <cstring>
#include <new>

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zu::crypto {

namespace {

// Both directions' key schedules, built into the caller's aes_schedule bytes by placement new; the
// asserts below make sure the pair fits the 512 bytes and needs no more than their 16-byte
// alignment.
struct schedule_pair {
    AES_KEY encrypt;
    AES_KEY decrypt;
};
static_assert(sizeof(schedule_pair) <= sizeof(aes_schedule::storage));
static_assert(alignof(schedule_pair) <= 16);

const schedule_pair* pair_of(const aes_schedule* schedule) {
    // std::launder is needed to reach the object that placement new created inside the byte array
    // through a pointer to that array.
    return std::launder(reinterpret_cast<const schedule_pair*>(schedule->storage));
}

bool valid_key_bits(const unsigned char* key, int key_bits) {
    return key != nullptr && (key_bits == 128 || key_bits == 192 || key_bits == 256);
}

const EVP_CIPHER* ecb_cipher(int key_bits) {
    switch (key_bits) {
        case 128:
            return EVP_aes_128_ecb();
        case 192:
            return EVP_aes_192_ecb();
        default:
            // Only reached after valid_key_bits, so the default case is the 256-bit key.
            return EVP_aes_256_ecb();
    }
}

}  // namespace

int aes_set_key(aes_schedule* schedule, const unsigned char* key, int key_bits) {
    if (schedule == nullptr || !valid_key_bits(key, key_bits)) {
        return -1;
    }
    auto* pair = new (schedule->storage) schedule_pair;
    if (AES_set_encrypt_key(key, key_bits, &pair->encrypt) != 0 ||
        AES_set_decrypt_key(key, key_bits, &pair->decrypt) != 0) {
        return -1;
    }
    return 0;
}

void aes_block(const aes_schedule* schedule, int direction, const unsigned char input[16],
               unsigned char output[16]) {
    if (schedule == nullptr || input == nullptr || output == nullptr) {
        return;
    }
    // Any direction other than 1 deciphers.
    if (direction == 1) {
        AES_encrypt(input, output, &pair_of(schedule)->encrypt);
    } else {
        AES_decrypt(input, output, &pair_of(schedule)->decrypt);
    }
}

void aes::cipher_deleter::operator()(evp_cipher_ctx_st* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

aes::aes() = default;
aes::~aes() = default;
aes::aes(aes&&) noexcept = default;
aes& aes::operator=(aes&&) noexcept = default;

int aes::set_key(const unsigned char* key, int key_bits) {
    if (!valid_key_bits(key, key_bits)) {
        return -1;
    }
    // Padding is turned off in both contexts because encrypt and decrypt add and strip it
    // themselves, and ECB mode lets run_blocks feed any run of whole blocks in one call.
    cipher_ptr encrypt(EVP_CIPHER_CTX_new());
    cipher_ptr decrypt(EVP_CIPHER_CTX_new());
    if (!encrypt || !decrypt ||
        EVP_EncryptInit_ex(encrypt.get(), ecb_cipher(key_bits), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(decrypt.get(), ecb_cipher(key_bits), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(encrypt.get(), 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(decrypt.get(), 0) != 1) {
        return -1;
    }
    encrypt_schedule_ = std::move(encrypt);
    decrypt_schedule_ = std::move(decrypt);
    return 0;
}

bool aes::run_blocks(evp_cipher_ctx_st* ctx, const unsigned char* input, std::size_t length,
                     unsigned char* output) {
    // The cipher call counts in int; whole blocks go through in slices below that.
    constexpr std::size_t slice =
        (static_cast<std::size_t>(INT_MAX) / aes_block_size) * aes_block_size;
    while (length != 0) {
        const std::size_t now = length < slice ? length : slice;
        int written = 0;
        // With padding off a part block would be held back and written would fall short of now, so
        // the count check rejects anything but whole blocks; a length of 0 returns true at once.
        if (EVP_CipherUpdate(ctx, output, &written, input, static_cast<int>(now)) != 1 ||
            static_cast<std::size_t>(written) != now) {
            return false;
        }
        input += now;
        output += now;
        length -= now;
    }
    return true;
}

bool aes::encrypt(const unsigned char* input, std::size_t input_length, std::size_t prefix_length,
                  unsigned char* output, std::size_t& output_size) {
    if (input == nullptr || output == nullptr || prefix_length >= input_length ||
        !encrypt_schedule_) {
        return false;
    }
    // Example: 37 bytes with a prefix of 4 leave a body of 33, whole 32 and remainder 1, so needed
    // is 4 + 32 + 16 = 52 and the last block is that byte plus 15 bytes of value 15; a body of 32
    // gives remainder 0 and a full block of sixteen 16s.
    const std::size_t body = input_length - prefix_length;
    const std::size_t whole = body / aes_block_size * aes_block_size;
    const std::size_t remainder = body - whole;
    // Rejects a whole length that would make needed wrap past SIZE_MAX.
    if (whole > SIZE_MAX - aes_block_size - prefix_length) {
        return false;
    }
    const std::size_t needed = prefix_length + whole + aes_block_size;
    if (output_size < needed) {
        return false;
    }

    // The padded last block is taken before the whole blocks are enciphered in place.
    unsigned char last[aes_block_size];
    std::memcpy(last, input + prefix_length + whole, remainder);
    std::memset(last + remainder, static_cast<int>(aes_block_size - remainder),
                aes_block_size - remainder);

    if (output != input) {
        // memmove because the caller's buffers may overlap.
        std::memmove(output, input, prefix_length);
    }
    const bool ok =
        run_blocks(encrypt_schedule_.get(), input + prefix_length, whole, output + prefix_length) &&
        run_blocks(encrypt_schedule_.get(), last, aes_block_size, output + prefix_length + whole);
    // The plaintext copy on the stack is wiped whether or not the cipher calls succeeded.
    OPENSSL_cleanse(last, sizeof(last));
    if (!ok) {
        return false;
    }
    output_size = needed;
    return true;
}

bool aes::decrypt(const unsigned char* input, std::size_t input_length, std::size_t prefix_length,
                  unsigned char* output, std::size_t& output_size) {
    // The body must be a nonzero number of whole blocks, since the prefix is shorter than the
    // input and the remainder is zero; so it is at least 16 bytes and removing up to 16 padding
    // bytes never reaches into the prefix.
    if (input == nullptr || output == nullptr || prefix_length >= input_length ||
        (input_length - prefix_length) % aes_block_size != 0 || output_size < input_length ||
        !decrypt_schedule_) {
        return false;
    }
    if (output != input) {
        std::memmove(output, input, prefix_length);
    }
    if (!run_blocks(decrypt_schedule_.get(), input + prefix_length, input_length - prefix_length,
                    output + prefix_length)) {
        return false;
    }
    // Only the last padding byte is examined.
    const unsigned char pad = output[input_length - 1];
    if (pad < 1 || pad > aes_block_size) {
        return false;
    }
    // Example: the 52-byte output above ends in 15, so output_size becomes 37.
    output_size = input_length - pad;
    return true;
}

bool aes::encrypt_string(const void* input, std::size_t input_length, std::size_t prefix_length,
                         std::string& output) {
    if (input == nullptr || prefix_length >= input_length) {
        return false;
    }
    const std::size_t body = input_length - prefix_length;
    // Refuses a body whose padded length plus the prefix would pass SIZE_MAX, before the string is
    // sized to exactly what encrypt needs.
    if (body / aes_block_size >= (SIZE_MAX - prefix_length) / aes_block_size - 1) {
        return false;
    }
    std::string result(prefix_length + (body / aes_block_size + 1) * aes_block_size, '\0');
    std::size_t size = result.size();
    if (!encrypt(static_cast<const unsigned char*>(input), input_length, prefix_length,
                 reinterpret_cast<unsigned char*>(result.data()), size)) {
        return false;
    }
    // encrypt reports back the size it was given, so this resize keeps the length; decrypt_string
    // below shrinks by the padding instead.
    result.resize(size);
    output = std::move(result);
    return true;
}

bool aes::encrypt_string(const std::string& input, std::size_t prefix_length, std::string& output) {
    return encrypt_string(input.data(), input.size(), prefix_length, output);
}

bool aes::decrypt_string(const void* input, std::size_t input_length, std::size_t prefix_length,
                         std::string& output) {
    if (input == nullptr || prefix_length >= input_length) {
        return false;
    }
    // The deciphered text is never longer than the input, so input_length bytes are enough; the
    // resize then drops the padding.
    std::string result(input_length, '\0');
    std::size_t size = result.size();
    if (!decrypt(static_cast<const unsigned char*>(input), input_length, prefix_length,
                 reinterpret_cast<unsigned char*>(result.data()), size)) {
        return false;
    }
    result.resize(size);
    output = std::move(result);
    return true;
}

bool aes::decrypt_string(const std::string& input, std::size_t prefix_length, std::string& output) {
    return decrypt_string(input.data(), input.size(), prefix_length, output);
}

}  // namespace zu::crypto
