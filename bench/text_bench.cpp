// UTF-8 <-> wide transcoding against glibc iconv, and base64 against OpenSSL's block coder, on
// the same data in the same run. Compare the pairs' times for the ratios.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "utility/base64.h"
#include "utility/text.h"

namespace {
// Repeats one fixed chunk 2000 times, mixing plain ASCII with escaped multibyte sequences; both
// transcoding benches use this same input, so their byte rates compare directly.
std::string MixedText() {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "Download manager \xe4\xb8\xad\xe6\x96\x87 v1.2.3 \xf0\x9f\x98\x80 ";
    }
    return text;
}

// Each iteration converts the whole text to wide and back, reusing the two strings across
// iterations; the byte count covers only the UTF-8 input, not the output of both directions.
void Utf8RoundTrip_Utility(benchmark::State& state) {
    const std::string text = MixedText();
    std::wstring wide;
    std::string back;
    for (auto _ : state) {
        zu::text::utf8_to_utf16(text.data(), text.size(), wide);
        zu::text::utf16_to_utf8(wide.data(), wide.size(), back);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(Utf8RoundTrip_Utility);

void Utf8RoundTrip_Iconv(benchmark::State& state) {
    const std::string text = MixedText();
    // "WCHAR_T" asks glibc for its own wchar_t encoding, so this path yields the same kind of wide
    // string as the utility under test.
    iconv_t to_wide = iconv_open("WCHAR_T", "UTF-8");
    iconv_t to_utf8 = iconv_open("UTF-8", "WCHAR_T");
    // Each code point takes at least one UTF-8 byte and exactly one glibc wchar_t, so text.size()
    // wide units always suffice; the extra one is slack.
    std::vector<wchar_t> wide(text.size() + 1);
    std::vector<char> back(text.size() * 4 + 4);
    for (auto _ : state) {
        // iconv takes a char** for its input, so the const data is cast; iconv only advances the
        // pointer and does not write through it.
        char* in = const_cast<char*>(text.data());
        size_t in_left = text.size();
        char* out = reinterpret_cast<char*>(wide.data());
        size_t out_left = wide.size() * sizeof(wchar_t);
        iconv(to_wide, &in, &in_left, &out, &out_left);
        // Bytes actually produced equal the capacity minus what iconv left unused, so the second
        // call converts only the wide text written in this iteration.
        const size_t wide_bytes = wide.size() * sizeof(wchar_t) - out_left;
        char* win = reinterpret_cast<char*>(wide.data());
        size_t win_left = wide_bytes;
        char* bout = back.data();
        size_t bout_left = back.size();
        iconv(to_utf8, &win, &win_left, &bout, &bout_left);
        benchmark::DoNotOptimize(back.data());
    }
    iconv_close(to_wide);
    iconv_close(to_utf8);
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(Utf8RoundTrip_Iconv);

// 48 KiB of a fixed byte pattern (the cast wraps i * 131 + 7 into 0..255); 49152 is a multiple of
// 3, so the base64 text has no padding and is exactly 65536 characters.
std::vector<unsigned char> Bytes() {
    std::vector<unsigned char> bytes(48 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return bytes;
}

void Base64_Utility(benchmark::State& state) {
    const auto bytes = Bytes();
    // Twice the input size leaves room for base64's 4/3 growth: 65536 characters into a 98304-byte
    // buffer.
    std::vector<char> text(bytes.size() * 2);
    std::vector<unsigned char> back(bytes.size() + 4);
    for (auto _ : state) {
        std::size_t text_size = text.size();
        zu::crypto::base64::encode(text.data(), text_size, bytes.data(), bytes.size());
        std::size_t back_size = back.size();
        zu::crypto::base64::decode(back.data(), back_size, text.data(), text_size);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(Base64_Utility);

void Base64_OpenSsl(benchmark::State& state) {
    const auto bytes = Bytes();
    std::vector<unsigned char> text(bytes.size() * 2);
    std::vector<unsigned char> back(bytes.size() + 4);
    for (auto _ : state) {
        // EVP_EncodeBlock returns the character count without the terminating NUL it also writes;
        // that count is what the decode reads back, giving 3 * 65536 / 4 = 49152 bytes into back.
        const int n = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
        EVP_DecodeBlock(back.data(), text.data(), n);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(Base64_OpenSsl);
}  // namespace

BENCHMARK_MAIN();
