// Reads arbitrary bytes as one bencoded value; what reads back must write out canonically and
// read back to the same text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "utility/bencoding.h"

using zu::encoding::bencoding::var;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    var value;
    if (!(in >> value)) {
        return 0;
    }
    std::ostringstream first;
    first << value;
    std::istringstream again(first.str());
    var reread;
    if (!(again >> reread)) {
        __builtin_trap();
    }
    std::ostringstream second;
    second << reread;
    if (second.str() != first.str()) {
        __builtin_trap();
    }
    return 0;
}
