// Feeds arbitrary text to the galdren-link decoder, as is and behind the link prefix.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utility/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the decoder takes zero-ended text
    zu::product::velmora::galdren_url::decode(text.c_str());
    zu::product::velmora::galdren_url::decode(("galdren://" + text).c_str());
    zu::win32::net::url_decode(text.c_str());
    return 0;
}
