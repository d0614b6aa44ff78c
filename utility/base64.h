// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks when encoding). Stateless.
#pragma once

#include <cstddef>
#include <string>

namespace zu::crypto::base64 {

constexpr int kBufferTooSmall = -16;
constexpr int kBadInput = -18;

// Encodes in_len bytes into out as zero-terminated text. 0 on success (out_size = the text
// length); -16 for empty input, or when out_size is smaller than the need (out_size = the need).
int encode(char* out, std::size_t& out_size, const unsigned char* in, std::size_t in_len);
// Decodes base64 text (CR LF pairs and LF skipped). 0 on success (out_size = the bytes written);
// -18 for bad or empty input; -16 when out_size is smaller than the need (out_size = the need).
int decode(unsigned char* out, std::size_t& out_size, const char* in, std::size_t in_len);

bool encode_buffer(const unsigned char* in, std::size_t in_len, char* out, std::size_t& out_size);
bool decode_buffer(const char* in, std::size_t in_len, unsigned char* out, std::size_t& out_size);

// True for A-Z, a-z, 0-9, "+" and "/".
bool is_base64_char(wchar_t c);

bool encode_string(const std::string& bytes, std::string& text);
bool decode_string(const std::string& text, std::string& bytes);
bool encode_to_wide(const void* bytes, std::size_t len, std::wstring& text);
// The base64 text of the bytes, or an empty string on failure.
std::wstring encode_to_wstring(const void* bytes, std::size_t len);

}  // namespace zu::crypto::base64
