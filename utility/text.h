// Text transcoding between UTF-16 (wide strings), UTF-8, GBK and the ANSI code page, and the
// number and size texts. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zu::text {

// Every conversion takes (source, length in code units, destination). A null source or a zero
// length empties the destination; the length, not a terminator, bounds the input.
void utf16_to_utf8(const wchar_t* src, std::size_t len, std::string& dst);
void utf8_to_utf16(const char* src, std::size_t len, std::wstring& dst);
void gbk_to_utf8(const char* src, std::size_t len, std::string& dst);
void utf8_to_gbk(const char* src, std::size_t len, std::string& dst);
void utf16_to_gbk(const wchar_t* src, std::size_t len, std::string& dst);
void gbk_to_utf16(const char* src, std::size_t len, std::wstring& dst);
void utf16_to_ansi(const wchar_t* src, std::size_t len, std::string& dst);
void ansi_to_utf16(const char* src, std::size_t len, std::wstring& dst);

// Encodings of the generic conversion.
struct utf8 {
    using char_type = char;
};
struct gbk {
    using char_type = char;
};
struct ansi {
    using char_type = char;
};
struct utf16 {
    using char_type = wchar_t;
};

namespace detail {
template <typename From, typename To>
struct converter;  // pairs without a conversion stay undefined

template <typename E>
struct converter<E, E> {
    static void run(const typename E::char_type* src, std::size_t len,
                    std::basic_string<typename E::char_type>& dst) {
        if (src == nullptr || len == 0) {
            dst.clear();
            return;
        }
        dst.assign(src, len);
    }
};
#define ZU_TEXT_CONVERTER(From, To, fn)                              \
    template <>                                                      \
    struct converter<From, To> {                                     \
        static void run(const From::char_type* src, std::size_t len, \
                        std::basic_string<To::char_type>& dst) {     \
            fn(src, len, dst);                                       \
        }                                                            \
    };
ZU_TEXT_CONVERTER(utf16, utf8, utf16_to_utf8)
ZU_TEXT_CONVERTER(utf8, utf16, utf8_to_utf16)
ZU_TEXT_CONVERTER(gbk, utf8, gbk_to_utf8)
ZU_TEXT_CONVERTER(utf8, gbk, utf8_to_gbk)
ZU_TEXT_CONVERTER(utf16, gbk, utf16_to_gbk)
ZU_TEXT_CONVERTER(gbk, utf16, gbk_to_utf16)
ZU_TEXT_CONVERTER(utf16, ansi, utf16_to_ansi)
ZU_TEXT_CONVERTER(ansi, utf16, ansi_to_utf16)
#undef ZU_TEXT_CONVERTER
}  // namespace detail

// Generic conversion chosen at build time by the (source, target) encoding pair; a pair of
// one encoding copies the input unchanged.
template <typename From, typename To>
void transcode(const typename From::char_type* src, std::size_t len,
               std::basic_string<typename To::char_type>& dst) {
    detail::converter<From, To>::run(src, len, dst);
}

// Every occurrence of `search`, left to right without overlap, replaced by `replacement`.
// An empty search text returns the text unchanged; a null argument gives an empty result.
std::string replace_all(const char* text, const char* search, const char* replacement,
                        bool ignore_case);
std::wstring replace_all(const wchar_t* text, const wchar_t* search, const wchar_t* replacement,
                         bool ignore_case);

// Numbers in base 10.
std::string ulong_to_string(std::uint32_t value);
std::wstring ulong_to_wstring(std::uint32_t value);
std::string long_to_string(std::int32_t value);
std::wstring long_to_wstring(std::int32_t value);
std::string ulonglong_to_string(std::uint64_t value);
std::wstring ulonglong_to_wstring(std::uint64_t value);
std::string longlong_to_string(std::int64_t value);
std::wstring longlong_to_wstring(std::int64_t value);
std::string float_to_string(float value);    // "%f"
std::wstring float_to_wstring(float value);  // "%f"
std::string double_to_string(double value);
std::wstring double_to_wstring(double value);
float string_to_float(const std::string& text);  // 0 when nothing is read
float wstring_to_float(const std::wstring& text);
double string_to_double(const std::string& text);
double wstring_to_double(const std::wstring& text);
// True for "true" in any case or exactly "1".
bool text_to_bool(const std::wstring& text);
// "1.50MB", "1024B", ...; empty for a negative count.
std::string format_size(double bytes);

}  // namespace zu::text
