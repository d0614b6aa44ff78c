// AES (FIPS-197) block cipher in electronic-codebook mode with the library's framing: an
// optional plain prefix is copied through, the rest is padded (PKCS #7) and enciphered.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_cipher_ctx_st;

namespace zu::crypto {

inline constexpr std::size_t aes_block_size = 16;

// Round keys of one AES key, for both directions: aes_set_key builds the encryption schedule
// and derives the decryption schedule from it. Owned by the caller.
struct aes_schedule {
    alignas(16) unsigned char storage[512];
};

// Builds the schedule from key_bits / 8 key bytes; key_bits is 128, 192 or 256. 0 on success,
// -1 for any other size or a null key.
int aes_set_key(aes_schedule* schedule, const unsigned char* key, int key_bits);
// One 16-byte block; direction 1 enciphers, 0 deciphers. Input and output may be the same.
void aes_block(const aes_schedule* schedule, int direction, const unsigned char input[16],
               unsigned char output[16]);

// AES with the plain-prefix framing. Usable after set_key; one thread at a time.
class aes {
  public:
    aes();
    ~aes();
    aes(const aes&) = delete;
    aes& operator=(const aes&) = delete;
    aes(aes&&) noexcept;
    aes& operator=(aes&&) noexcept;

    // 0 on success, -1 for a key size other than 128, 192 or 256 bits or a null key (the
    // object then keeps its previous key).
    int set_key(const unsigned char* key, int key_bits);

    // Copies prefix_length bytes through and enciphers the rest with its padding. Needs
    // output_size >= prefix + (body / 16 + 1) * 16 and sets output_size to that. False for
    // a null buffer, a prefix not shorter than the input, a short output or no key.
    bool encrypt(const unsigned char* input, std::size_t input_length, std::size_t prefix_length,
                 unsigned char* output, std::size_t& output_size);
    // The reverse: the body after the prefix must be whole blocks and output_size at least
    // input_length. Only the last byte of the padding is checked (1 to 16); output_size
    // becomes input_length minus it.
    bool decrypt(const unsigned char* input, std::size_t input_length, std::size_t prefix_length,
                 unsigned char* output, std::size_t& output_size);

    // String forms of the two above; the output is replaced only on success.
    bool encrypt_string(const void* input, std::size_t input_length, std::size_t prefix_length,
                        std::string& output);
    bool encrypt_string(const std::string& input, std::size_t prefix_length, std::string& output);
    bool decrypt_string(const void* input, std::size_t input_length, std::size_t prefix_length,
                        std::string& output);
    bool decrypt_string(const std::string& input, std::size_t prefix_length, std::string& output);

  private:
    struct cipher_deleter {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    using cipher_ptr = std::unique_ptr<evp_cipher_ctx_st, cipher_deleter>;

    // Enciphers or deciphers whole blocks with the keyed context.
    bool run_blocks(evp_cipher_ctx_st* ctx, const unsigned char* input, std::size_t length,
                    unsigned char* output);

    cipher_ptr encrypt_schedule_;
    cipher_ptr decrypt_schedule_;
};

}  // namespace zu::crypto
