// Stand-in for the outside peer-id library: a stable 16-character id for this machine,
// derived from the machine's name and its machine folder.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/machine.h"
#include "platform/win32.h"

namespace {
std::uint64_t Fnv1a(const std::string& text, std::uint64_t hash) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}
}  // namespace

// Writes the id (16 upper-case hexadecimal characters, not terminated) into buffer; length
// holds the buffer's size in and the id's length out. 0 on success.
extern "C" __attribute__((visibility("default"))) int get_peer_id(char* buffer,
                                                                  unsigned int* length) {
    if (buffer == nullptr || length == nullptr || *length < 16) {
        return 1;
    }
    wchar_t computer[256] = {};
    DWORD size = 256;
    GetComputerNameW(computer, &size);
    std::string seed = platform::MachineFolder();
    for (DWORD i = 0; i < size; ++i) {
        seed += static_cast<char>(computer[i] & 0x7F);
    }
    const std::uint64_t hash = Fnv1a(seed, 0xCBF29CE484222325ull);
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        buffer[i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
    }
    *length = 16;
    return 0;
}
