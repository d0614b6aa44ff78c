// Feeds arbitrary text to the base64 decoder with output buffers of every interesting size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "utility/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t need = 0;
    int result = zu::crypto::base64::decode(nullptr, need, text, size);
    if (result == zu::crypto::base64::kBufferTooSmall) {
        // Exactly the need, and one short of it: neither may write past the buffer.
        std::vector<unsigned char> exact(need);
        std::size_t exact_size = need;
        if (zu::crypto::base64::decode(exact.data(), exact_size, text, size) != 0 ||
            exact_size > need) {
            __builtin_trap();
        }
        if (need > 0) {
            std::vector<unsigned char> short_buffer(need - 1);
            std::size_t short_size = need - 1;
            if (zu::crypto::base64::decode(short_buffer.data(), short_size, text, size) !=
                zu::crypto::base64::kBufferTooSmall) {
                __builtin_trap();
            }
        }
        // What decodes re-encodes to text that decodes to the same bytes.
        std::string bytes(reinterpret_cast<char*>(exact.data()), exact_size);
        std::string again;
        std::string round;
        if (!bytes.empty() &&
            (!zu::crypto::base64::encode_string(bytes, again) ||
             !zu::crypto::base64::decode_string(again, round) || round != bytes)) {
            __builtin_trap();
        }
    }
    return 0;
}
