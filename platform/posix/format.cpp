// printf-style formatting with the Microsoft C runtime's conventions: in a wide format %s and
// %c take wide arguments and %S and %C narrow ones (the other way round in a narrow format),
// long is 32 bits, and the size prefixes I, I32 and I64 are accepted.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/text.h"
#include "platform/utf.h"

namespace {

template <typename Char>
std::basic_string<Char> Widen(const std::string& ascii) {
    return std::basic_string<Char>(ascii.begin(), ascii.end());
}

template <typename Char>
std::basic_string<Char> FromNarrow(const char* s, std::size_t n) {
    if constexpr (sizeof(Char) == 1) {
        return std::string(s, n);
    } else {
        return platform::Utf8ToWide(std::string_view(s, n));
    }
}

template <typename Char>
std::basic_string<Char> FromWide(const wchar_t* s, std::size_t n) {
    if constexpr (sizeof(Char) == 1) {
        return platform::WideToUtf8(std::wstring_view(s, n));
    } else {
        return std::wstring(s, n);
    }
}

enum class Size { Default, Char, Short, Long32, Long64, Pointer, Wide, LongDouble };

// Formats into `out`; an unknown conversion is copied as it stands.
template <typename Char>
void Format(std::basic_string<Char>& out, const Char* format, va_list args) {
    constexpr bool kWide = sizeof(Char) != 1;
    const Char* p = format;
    while (*p != 0) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        const Char* start = p++;
        if (*p == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        std::string flags;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            flags.push_back(static_cast<char>(*p++));
        }
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                flags.push_back('-');
                width = -width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                width = (width < 0 ? 0 : width) * 10 + (*p++ - '0');
            }
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p++ - '0');
                }
            }
        }
        Size size = Size::Default;
        if (*p == 'h') {
            ++p;
            size = Size::Short;
            if (*p == 'h') {
                ++p;
                size = Size::Char;
            }
        } else if (*p == 'l') {
            ++p;
            size = Size::Long32;
            if (*p == 'l') {
                ++p;
                size = Size::Long64;
            }
        } else if (*p == 'L') {
            ++p;
            size = Size::LongDouble;
        } else if (*p == 'w') {
            ++p;
            size = Size::Wide;
        } else if (*p == 'I') {
            ++p;
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                size = Size::Long64;
            } else if (p[0] == '3' && p[1] == '2') {
                p += 2;
                size = Size::Long32;
            } else {
                size = Size::Pointer;
            }
        } else if (*p == 'z' || *p == 't' || *p == 'j') {
            size = *p == 'j' ? Size::Long64 : Size::Pointer;
            ++p;
        }
        const Char conversion = *p;
        if (conversion == 0) {
            out.append(start, p);
            break;
        }
        ++p;
        // The C library's directive for a number, with the flags, width and precision given.
        auto hostDirective = [&] {
            std::string directive = "%" + flags;
            if (width >= 0) {
                directive += std::to_string(width);
            }
            if (precision >= 0) {
                directive += "." + std::to_string(precision);
            }
            return directive;
        };
        std::basic_string<Char> piece;
        bool isText = false;
        switch (conversion) {
            case 'c':
            case 'C': {
                const bool wideArg = size == Size::Long32 || size == Size::Wide ||
                                     (size != Size::Short && ((conversion == 'c') == kWide));
                const int value = va_arg(args, int);
                if (wideArg) {
                    const wchar_t w = static_cast<wchar_t>(value);
                    piece = FromWide<Char>(&w, 1);
                } else {
                    const char c = static_cast<char>(value);
                    piece = FromNarrow<Char>(&c, 1);
                }
                isText = true;
                break;
            }
            case 's':
            case 'S':
            case 'Z': {
                const bool wideArg = size == Size::Long32 || size == Size::Wide ||
                                     (size != Size::Short && ((conversion == 's') == kWide));
                const void* arg = va_arg(args, const void*);
                if (arg == nullptr) {
                    piece = Widen<Char>("(null)");
                } else if (wideArg) {
                    const auto* s = static_cast<const wchar_t*>(arg);
                    std::size_t n = 0;
                    while ((precision < 0 || n < static_cast<std::size_t>(precision)) && s[n]) {
                        ++n;
                    }
                    piece = FromWide<Char>(s, n);
                } else {
                    const auto* s = static_cast<const char*>(arg);
                    std::size_t n = 0;
                    while ((precision < 0 || n < static_cast<std::size_t>(precision)) && s[n]) {
                        ++n;
                    }
                    piece = FromNarrow<Char>(s, n);
                }
                if (precision >= 0 && piece.size() > static_cast<std::size_t>(precision)) {
                    piece.resize(static_cast<std::size_t>(precision));
                }
                isText = true;
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                std::string directive = hostDirective();
                const bool isSigned = conversion == 'd' || conversion == 'i';
                long long value = 0;
                unsigned long long uvalue = 0;
                switch (size) {
                    case Size::Long64:
                        value = va_arg(args, long long);
                        uvalue = static_cast<unsigned long long>(value);
                        break;
                    case Size::Pointer:
                        value = static_cast<long long>(va_arg(args, std::intptr_t));
                        uvalue = static_cast<std::uintptr_t>(value);
                        break;
                    default: {
                        const int v = va_arg(args, int);
                        value = size == Size::Short  ? static_cast<short>(v)
                                : size == Size::Char ? static_cast<signed char>(v)
                                                     : v;
                        uvalue = size == Size::Short  ? static_cast<unsigned short>(v)
                                 : size == Size::Char ? static_cast<unsigned char>(v)
                                                      : static_cast<unsigned>(v);
                        break;
                    }
                }
                directive += "ll";
                directive.push_back(static_cast<char>(conversion));
                char buffer[128];
                if (isSigned) {
                    std::snprintf(buffer, sizeof buffer, directive.c_str(), value);
                } else {
                    std::snprintf(buffer, sizeof buffer, directive.c_str(), uvalue);
                }
                piece = Widen<Char>(buffer);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                std::string directive = hostDirective();
                directive.push_back(static_cast<char>(conversion));
                const double value = va_arg(args, double);
                const int needed = std::snprintf(nullptr, 0, directive.c_str(), value);
                std::string buffer(static_cast<std::size_t>(needed > 0 ? needed : 0) + 1, '\0');
                std::snprintf(buffer.data(), buffer.size(), directive.c_str(), value);
                buffer.resize(static_cast<std::size_t>(needed > 0 ? needed : 0));
                piece = Widen<Char>(buffer);
                break;
            }
            case 'p': {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%016llX",
                              static_cast<unsigned long long>(
                                  reinterpret_cast<std::uintptr_t>(va_arg(args, void*))));
                piece = Widen<Char>(buffer);
                isText = true;
                break;
            }
            case 'n':
                // Writing through a format argument is refused, as the Microsoft runtime does
                // by default.
                (void)va_arg(args, void*);
                continue;
            default:
                out.append(start, p);
                continue;
        }
        if (isText && width >= 0 && piece.size() < static_cast<std::size_t>(width)) {
            const std::size_t pad = static_cast<std::size_t>(width) - piece.size();
            if (flags.find('-') != std::string::npos) {
                piece.append(pad, ' ');
            } else {
                piece.insert(0, pad, flags.find('0') != std::string::npos ? '0' : ' ');
            }
        }
        out += piece;
    }
}

// Copies a formatted text with _snwprintf's rules: the terminator only when it fits, -1 when
// the text was cut.
template <typename Char>
int CopyTruncating(Char* buffer, std::size_t count, const std::basic_string<Char>& text) {
    if (text.size() > count) {
        if (count > 0 && buffer != nullptr) {
            std::memcpy(buffer, text.data(), count * sizeof(Char));
        }
        return -1;
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
        if (text.size() < count) {
            buffer[text.size()] = 0;
        }
    }
    return static_cast<int>(text.size());
}

// The text of a format and its arguments, read through a copy of `args`.
template <typename Char>
std::basic_string<Char> FormatCopy(const Char* format, va_list args) {
    std::basic_string<Char> text;
    va_list copy;
    va_copy(copy, args);
    Format<Char>(text, format, copy);
    va_end(copy);
    return text;
}

// The _snwprintf family: EINVAL and -1 without a format, or with a count and no buffer;
// otherwise the formatted text copied with CopyTruncating's rules.
template <typename Char>
int FormatTruncating(Char* buffer, std::size_t count, const Char* format, va_list args) {
    if (format == nullptr || (buffer == nullptr && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    return CopyTruncating(buffer, count, FormatCopy(format, args));
}

// Copies a text that fits with its terminator; its length.
int CopyTerminated(wchar_t* buffer, const std::wstring& text) {
    std::wmemcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
}

}  // namespace

extern "C" int __cdecl _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format,
                                   va_list args) {
    return FormatTruncating(buffer, count, format, args);
}

extern "C" int __cdecl _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return result;
}

extern "C" int __cdecl swprintf_s(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    if (buffer == nullptr || count == 0 || format == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::wstring text;
    va_list args;
    va_start(args, format);
    Format<wchar_t>(text, format, args);
    va_end(args);
    if (text.size() >= count) {
        buffer[0] = 0;
        errno = ERANGE;
        return -1;
    }
    return CopyTerminated(buffer, text);
}

extern "C" int __cdecl _vscwprintf(const wchar_t* format, va_list args) {
    if (format == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(FormatCopy(format, args).size());
}

extern "C" int __cdecl _scwprintf(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = _vscwprintf(format, args);
    va_end(args);
    return result;
}

extern "C" int __cdecl wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    // The output is limited to 1024 characters, terminator included.
    constexpr std::size_t kLimit = 1024;
    std::wstring text;
    va_list args;
    va_start(args, format);
    Format<wchar_t>(text, format, args);
    va_end(args);
    if (text.size() > kLimit - 1) {
        text.resize(kLimit - 1);
    }
    return CopyTerminated(buffer, text);
}

extern "C" int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = FormatTruncating(buffer, count, format, args);
    va_end(args);
    return result;
}
