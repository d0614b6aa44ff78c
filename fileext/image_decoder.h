// Decoding of the picture files the opener shows (JPEG, PNG, GIF, BMP; recognised by their
// first bytes) into 32-bit pixels, and scaling to a thumbnail. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Leaves the bytes of a resized vector as they are, for buffers a decoder fills whole.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Pixels: blue, green, red, alpha; rows top first. Colours are composed over black (alpha
// premultiplied), so a transparent pixel is black.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> pixels;
};

enum class DecodeResult { kOk, kFailed, kOutOfMemory };

// The size of the picture from its header (a GIF's read up to its first frame), never decoding
// its pixels; false, with 0 x 0, when the file is missing or its decoder refuses the picture by
// what the header tells (its size, the memory a JPEG's coefficients need). Damaged data further
// on shows only when the picture is decoded.
bool ReadImageSize(const std::wstring& path, int& width, int& height);

// Decodes the picture for a thumbnail of the wanted size: its rows are decoded one at a time
// and reduced by whole factors to a picture still at least the wanted size (a JPEG first at the
// smallest DCT scale, 1/2 to 1/8, that still covers it), so that only the reduced picture is
// held. `width` and `height` give the picture's full size. A GIF gives its first frame only. A
// picture of more than 2^26 decoded pixels (a GIF frame, a JPEG after its DCT scaling, or
// beyond 2^28 before it) is refused with kFailed, and so is a JPEG of more than 100 scans or
// whose scans together pass over more blocks than its file's size allows.
DecodeResult DecodeImage(const std::wstring& path, int wantedWidth, int wantedHeight,
                         DecodedImage& image, int& width, int& height);

// The same on bytes in memory (for the tests and the fuzz target).
DecodeResult DecodeImageBytes(const std::vector<std::uint8_t>& bytes, int wantedWidth,
                              int wantedHeight, DecodedImage& image, int& width, int& height);

// Scales the image to width x height (averaging the source pixels each target pixel covers,
// nearest pixel when enlarging) into rows of `stride` bytes, alpha 255.
void ScaleImage(const DecodedImage& image, int width, int height, std::uint8_t* target,
                std::size_t stride);
