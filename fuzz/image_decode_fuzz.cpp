// The opener's picture decoder on arbitrary bytes (JPEG, PNG and GIF by their first bytes),
// into two thumbnail boxes: it either fails or gives a reduced picture no larger than the
// picture, with all its pixels, each opaque or (left uncovered) black.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fileext/image_decoder.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    for (const int box : {1, 48}) {
        DecodedImage image;
        int width = 0;
        int height = 0;
        if (DecodeImageBytes(bytes, box, box, image, width, height) != DecodeResult::kOk) {
            continue;
        }
        Check(width > 0 && height > 0 && image.width > 0 && image.height > 0);
        Check(image.width <= width && image.height <= height);
        Check(image.pixels.size() == static_cast<std::size_t>(image.width) * image.height * 4);
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
            Check(image.pixels[i] == 255 || image.pixels[i] == 0);
        }
    }
    return 0;
}
