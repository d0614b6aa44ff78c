/*
 * Computes SHA-1 through an OpenSSL EVP context held as an untyped pointer. A failed allocation or
 * initialisation leaves the pointer null, after which update adds nothing and finish returns
 * false; sha1_digest runs one context over a single buffer.
 */
#include "sha1.h"

#include <openssl/evp.h>

namespace zu::crypto {
inline namespace vestibar_copy {

sha1_context::sha1_context() : engine_(EVP_MD_CTX_new()) {
    if (engine_ != nullptr &&
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(engine_), EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(engine_));
        engine_ = nullptr;
    }
}

sha1_context::~sha1_context() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(engine_));
}

void sha1_context::update(const void* data, std::size_t length) {
    if (engine_ != nullptr && data != nullptr && length != 0) {
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(engine_), data, length);
    }
}

// Also requires the engine to report exactly 20 bytes, the size of digest.
bool sha1_context::finish(unsigned char digest[sha1_digest_size]) {
    unsigned int length = 0;
    return engine_ != nullptr &&
           EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(engine_), digest, &length) == 1 &&
           length == sha1_digest_size;
}

bool sha1_digest(const void* data, std::size_t length, unsigned char digest[sha1_digest_size]) {
    sha1_context context;
    context.update(data, length);
    return context.finish(digest);
}

}  // namespace vestibar_copy
}  // namespace zu::crypto
