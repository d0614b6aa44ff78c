// The detection library's own SHA-1 digest (FIPS 180-1), one-shot and incremental. Any thread,
// one context per caller.
#pragma once

#include <cstddef>

namespace zu::crypto {
// The library's own copy: an inline namespace keeps its symbols apart from the utility
// library's while callers write the same qualified names.
inline namespace vestibar_copy {

inline constexpr std::size_t sha1_digest_size = 20;

class sha1_context {
  public:
    sha1_context();
    ~sha1_context();
    sha1_context(const sha1_context&) = delete;
    sha1_context& operator=(const sha1_context&) = delete;

    // Adds a run of bytes; a null pointer or length 0 adds nothing.
    void update(const void* data, std::size_t length);
    // The digest of everything added; false when the digest engine failed.
    bool finish(unsigned char digest[sha1_digest_size]);

  private:
    void* engine_;
};

// One-shot digest of one buffer.
bool sha1_digest(const void* data, std::size_t length, unsigned char digest[sha1_digest_size]);

}  // namespace vestibar_copy
}  // namespace zu::crypto
