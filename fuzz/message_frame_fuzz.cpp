// Arbitrary channel contents (a size header, then the payload) through the messenger's frame
// handling: nothing is read or written outside the payload, and a handled frame's reply length
// is the reply's full length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "utility/messenger.h"

namespace mp = zu::win32::multiprocess;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(std::uint32_t)) {
        return 0;
    }
    std::uint32_t header = 0;
    std::memcpy(&header, data, sizeof header);
    // The payload is exactly as long as the block this process owns, so a stray read shows.
    const std::uint32_t own_size = static_cast<std::uint32_t>(size - sizeof header);
    std::vector<std::uint8_t> block(data + sizeof header, data + size);
    std::uint8_t* payload = block.empty() ? nullptr : block.data();
    const std::uint32_t bound = header <= own_size ? header : 0;
    std::size_t reply_size = 0;
    const bool handled = mp::handle_message_frame(
        payload, bound,
        [&](const std::string& name, std::uint32_t code, const std::uint8_t* bytes,
            std::uint32_t length, std::string& reply) {
            if (name != "live") {
                return false;
            }
            std::uint32_t sum = 0;
            for (std::uint32_t i = 0; i < length; ++i) {
                sum += bytes[i];
            }
            reply.assign(code % 9000, static_cast<char>(sum));
            reply_size = reply.size();
            return true;
        });
    if (handled) {
        std::uint32_t written = 0;
        std::memcpy(&written, payload, sizeof written);
        if (written != reply_size) {
            __builtin_trap();
        }
    }
    return 0;
}
