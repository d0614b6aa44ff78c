// Server bytes fed to the HTTP response parser, split where the first byte says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utility/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = data[0] % 64 + 1;
    ++data;
    --size;
    zu::win32::net::http_parse_state state;
    zu::win32::net::http_response response;
    std::string piece;
    for (std::size_t at = 0; at < size; at += step) {
        const std::size_t length = size - at < step ? size - at : step;
        piece.clear();
        const std::uint32_t code = zu::win32::net::parse_http_response(
            state, response, reinterpret_cast<const char*>(data + at), length, piece);
        if (piece.size() > length) {
            __builtin_trap();  // a piece never holds more than the bytes fed
        }
        if (state.buffer.size() > zu::win32::net::kMaxHeaderBytes && code == 20100018u) {
            __builtin_trap();  // framing that waits for more stays bounded
        }
        if (code != 20100018u) {
            break;
        }
    }
    return 0;
}
