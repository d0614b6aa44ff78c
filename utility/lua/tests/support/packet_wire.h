// Test support: packet bytes built and taken apart with zlib and OpenSSL directly, apart from
// the code under test: little-endian fields, AES-128-ECB with PKCS #7 padding under the MD5 of
// the first 8 bytes from byte 12 on, and whole-buffer zlib.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace packet_wire {

inline void PutLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}
inline std::uint32_t GetLe32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// AES-128-ECB with PKCS #7 padding under the MD5 of the first 8 bytes, from byte 12 on.
inline std::string Cipher(const std::string& packet, bool encrypt) {
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned key_size = 0;
    EXPECT_EQ(EVP_Digest(packet.data(), 8, key, &key_size, EVP_md5(), nullptr), 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0), 1);
    std::string out(packet.size() + 32, '\0');
    int written = 0;
    int last = 0;
    auto* target = reinterpret_cast<unsigned char*>(out.data()) + 12;
    EXPECT_EQ(EVP_CipherUpdate(ctx, target, &written,
                               reinterpret_cast<const unsigned char*>(packet.data()) + 12,
                               static_cast<int>(packet.size() - 12)),
              1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, target + written, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.replace(0, 12, packet, 0, 12);
    out.resize(12 + written + last);
    PutLe32(out, 8, static_cast<std::uint32_t>(out.size() - 12));
    return out;
}

inline std::string Deflate(const std::string& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
              Z_OK);
    out.resize(size);
    return out;
}

inline std::string Inflate(const std::string& bytes, std::size_t size) {
    std::string out(size, '\0');
    uLongf produced = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &produced,
                         reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
              Z_OK);
    out.resize(produced);
    return out;
}

}  // namespace packet_wire
