/*
 * Exercises text conversions and string functions: code-page conversion between UTF-8, GBK and
 * wide strings in lenient and strict modes with their buffer rules, UTF-16 encoding of wide
 * strings, Windows command-line splitting and quoting, Microsoft printf conventions, C runtime
 * numbers and comparisons, and environment variables. Most tests are tables of inputs and expected
 * outputs, checked through both the API and the layer's own helpers where both exist. The last
 * test runs this program again through the shell with VELMORA_COMMAND_LINE set. Its child test
 * then checks that GetCommandLineW returns that line and that the variable is gone from the
 * child's environment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/utf.h"
#include "platform/win32.h"

namespace {

// A two-pass conversion: a first call with no buffer returns the needed count n, and a second call
// fills exactly n units and must return n. A zero count gives an empty string and skips the second
// call.
std::wstring ToWide(UINT codePage, const std::string& bytes, DWORD flags = 0) {
    const int n = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (n > 0) {
        EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                      out.data(), n),
                  n);
    }
    return out;
}

}  // namespace

// Each case is decoded leniently through both CP_UTF8 and CP_ACP, which must agree, with each bad
// sequence becoming U+FFFD. It is then decoded strictly with MB_ERR_INVALID_CHARS, which must fail
// wherever the lenient result holds U+FFFD.
TEST(CodePages, InvalidUtf8BecomesReplacementOrFailsWhenStrict) {
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring lenient;
    } cases[] = {
        {"plain", "a\xE4\xB8\xAD\xF0\x9F\x98\x80", L"a\x4E2D\x1F600"},
        {"lone continuation", "a\x80z", L"a\xFFFDz"},
        {"truncated at end", "a\xE4\xB8", L"a\xFFFD"},
        {"truncated before ASCII", "\xE4\xB8z", L"\xFFFDz"},
        {"overlong", "\xC0\xAF", L"\xFFFD\xFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", L"\xFFFD\xFFFD\xFFFD"},
        {"surrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"invalid lead",
         "\xFF"
         "b",
         L"\xFFFD"
         L"b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToWide(CP_UTF8, c.bytes), c.lenient) << c.name;
        EXPECT_EQ(ToWide(CP_ACP, c.bytes), c.lenient) << c.name;
        // Validity is derived from the expected output rather than stored in each case.
        const bool valid = c.lenient.find(L'\xFFFD') == std::wstring::npos;
        // The last error is cleared first, so a stale ERROR_NO_UNICODE_TRANSLATION cannot satisfy
        // the check.
        SetLastError(0);
        const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                          static_cast<int>(c.bytes.size()), nullptr, 0);
        if (valid) {
            EXPECT_EQ(n, static_cast<int>(c.lenient.size())) << c.name;
        } else {
            EXPECT_EQ(n, 0) << c.name;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.name;
        }
    }
}

TEST(CodePages, SizesTerminatorAndShortBuffers) {
    // -1 counts the terminator; an explicit length does not add one.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab\xE4\xB8\xAD", -1, nullptr, 0), 4);
    wchar_t out[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab\xE4\xB8\xAD", -1, out, 4), 4);
    EXPECT_EQ(std::wstring(out), L"ab\x4E2D");
    // abc with its terminator needs 4 units, so a 3-unit buffer fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A zero input length is rejected as invalid rather than treated as empty input.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Flag 0x1 is refused for CP_UTF8, yet the same flag is accepted for CP_ACP at the end of this
    // test.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x1, "abc", 3, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));

    // A code point above U+FFFF is one wchar_t and four bytes.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\x1F600", -1, nullptr, 0, nullptr, nullptr), 5);
    char bytes[8];
    // a plus three bytes need 4, so a 3-byte buffer fails.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a\x4E2D", 2, bytes, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a\x4E2D", 2, bytes, 4, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(bytes, 4), "a\xE4\xB8\xAD");
    BOOL used = FALSE;
    // For CP_UTF8 a non-null used-default pointer is an invalid parameter, even for plain ASCII.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, bytes, 4, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Through the ANSI code page, the arguments of code written for other ANSI pages work.
    used = TRUE;
    EXPECT_EQ(
        WideCharToMultiByte(CP_ACP, 0x200 /* WC_COMPOSITECHECK */, L"a", 1, bytes, 4, "?", &used),
        1);
    // used is cleared to FALSE because 'a' needed no default character.
    EXPECT_FALSE(used);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0x1 /* MB_PRECOMPOSED */, "ab", 2, out, 4), 2);
}

// Surrogates held as wchar_t units: a pair is one code point, a lone one is U+FFFD (or fails
// when strict), through both the API and the layer's own conversion.
TEST(CodePages, SurrogatesToUtf8) {
    // Builds wchar_t units directly, so lone and reversed surrogates can be placed in the string.
    const auto unit = [](unsigned u) { return static_cast<wchar_t>(u); };
    struct Case {
        const char* name;
        std::wstring text;
        std::string utf8;
        bool valid;
    };
    const Case cases[] = {
        {"lone high",
         {L'a', unit(0xD800), L'b'},
         "a\xEF\xBF\xBD"
         "b",
         false},
        {"lone low",
         {unit(0xDC00), L'b'},
         "\xEF\xBF\xBD"
         "b",
         false},
        {"pair",
         {L'a', unit(0xD83D), unit(0xDE00), L'b'},
         "a\xF0\x9F\x98\x80"
         "b",
         true},
        {"reversed pair", {unit(0xDE00), unit(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"high at the end", {L'a', unit(0xDBFF)}, "a\xEF\xBF\xBD", false},
        {"code point", {unit(0x1F600)}, "\xF0\x9F\x98\x80", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // units counts wchar_t elements; with a 32-bit wchar_t a code point above U+FFFF is a
        // single unit, as in the last case.
        const int units = static_cast<int>(c.text.size());
        // The layer's WideToUtf8 must give the same bytes as WideCharToMultiByte, with each bad
        // unit becoming the three-byte UTF-8 form of U+FFFD.
        EXPECT_EQ(platform::WideToUtf8(c.text), c.utf8);
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, c.text.data(), units, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(size, static_cast<int>(c.utf8.size()));
        std::string bytes(static_cast<std::size_t>(size), '\0');
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.text.data(), units, bytes.data(), size, nullptr,
                                      nullptr),
                  size);
        EXPECT_EQ(bytes, c.utf8);
        // With WC_ERR_INVALID_CHARS, valid text converts to the same size and any lone or
        // misordered surrogate makes the call fail.
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.text.data(), units,
                                      bytes.data(), size, nullptr, nullptr),
                  c.valid ? size : 0);
        if (!c.valid) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        }
    }
}

TEST(CodePages, Gbk) {
    // Each two-byte sequence and the single byte 0x80 decode to one wide character each, so six
    // bytes give four characters.
    EXPECT_EQ(ToWide(CP_GBK, "a\xD6\xD0\xCE\xC4\x80"), L"a\x4E2D\x6587\x20AC");
    // A lead byte at the end and an unassigned byte cannot be read.
    EXPECT_EQ(ToWide(CP_GBK, "\xD6"), L"\xFFFD");
    EXPECT_EQ(ToWide(CP_GBK,
                     "\xFF"
                     "a"),
              L"\xFFFD"
              L"a");
    EXPECT_EQ(MultiByteToWideChar(CP_GBK, MB_ERR_INVALID_CHARS, "\xD6", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

    char bytes[16] = {};
    BOOL used = TRUE;
    // With -1 the terminator is converted too: a, one two-byte character and the terminator make 4
    // bytes.
    EXPECT_EQ(WideCharToMultiByte(CP_GBK, 0, L"a\x4E2D", -1, bytes, sizeof bytes, nullptr, &used),
              4);
    EXPECT_EQ(std::string(bytes), "a\xD6\xD0");
    EXPECT_FALSE(used);
    // Characters outside the code page become '?' or the caller's default character.
    EXPECT_EQ(
        WideCharToMultiByte(CP_GBK, 0, L"x\x0E01\x1F600", 3, bytes, sizeof bytes, nullptr, &used),
        3);
    EXPECT_EQ(std::string(bytes, 3), "x??");
    EXPECT_TRUE(used);
    // A default character given by the caller replaces '?'.
    EXPECT_EQ(WideCharToMultiByte(CP_GBK, 0, L"\x0E01", 1, bytes, sizeof bytes, "#", &used), 1);
    EXPECT_EQ(bytes[0], '#');
}

// AppendUtf16 must keep the existing contents, and WideToUtf16 must give the same units from
// scratch. Characters above U+FFFF become surrogate pairs, a lone surrogate unit passes through
// unchanged, and a value above U+10FFFF becomes U+FFFD.
TEST(Utf16, AppendKeepsWhatWasThereAndEncodesEveryRange) {
    struct Case {
        std::wstring text;
        std::u16string expected;
    };
    const Case cases[] = {
        {L"", u""},
        {L"abc\u4e2d", u"abc\u4e2d"},
        // The fast path stops at the first supplementary character and the rest follows.
        {L"a\U0001F600b\U00010000",
         u"a\xD83D\xDE00"
         u"b\xD800\xDC00"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", u"\xD800x"},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), u"\xFFFD"},
    };
    for (const auto& c : cases) {
        std::u16string out = u"kept";
        platform::AppendUtf16(c.text, out);
        EXPECT_EQ(out, u"kept" + c.expected);
        EXPECT_EQ(platform::WideToUtf16(c.text), c.expected);
    }
}

// After the program name, backslashes are literal unless a quote follows. Before a quote, 2n
// backslashes give n and the quote toggles quoting, while 2n+1 give n and a literal quote; for
// example, three backslashes and a quote yield one backslash and a quote.
TEST(CommandLine, SplitsWithWindowsQuoting) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"prog.exe a b", {L"prog.exe", L"a", L"b"}},
        {L"\"C:\\Program Files\\p.exe\" x", {L"C:\\Program Files\\p.exe", L"x"}},
        // The program name takes no escapes.
        {L"C:\\dir\\\"p x", {L"C:\\dir\\\"p", L"x"}},
        {L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},
        {L"p \"hello there.txt\"", {L"p", L"hello there.txt"}},
        {L"p \"C:\\Hello there.txt\"", {L"p", L"C:\\Hello there.txt"}},
        {L"p \"hello\\\"there\"", {L"p", L"hello\"there"}},
        {L"p \"hello\\\\\"", {L"p", L"hello\\"}},
        {L"p a\\\\\\b d\"e f\"g h", {L"p", L"a\\\\\\b", L"de fg", L"h"}},
        {L"p a\\\\\\\"b c", {L"p", L"a\\\"b", L"c"}},
        {L"p a\\\\\\\\\"b c\" d", {L"p", L"a\\\\b c", L"d"}},
        {L"p \"\" \"\"", {L"p", L"", L""}},
        {L"p \"a\"\"b\" c", {L"p", L"a\"b c"}},
        {L"p \"a\"\"\"b c\"", {L"p", L"a\"b c"}},
        {L"p \t a  \t", {L"p", L"a"}},
        {L"p \"unterminated arg", {L"p", L"unterminated arg"}},
    };
    for (const auto& c : cases) {
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(c.line, &count);
        ASSERT_NE(argv, nullptr) << c.line;
        std::vector<std::wstring> got(argv, argv + count);
        EXPECT_EQ(got, c.args) << c.line;
        // The returned array ends with a null entry after count arguments, and a single LocalFree
        // releases all of it.
        EXPECT_EQ(argv[count], nullptr);
        LocalFree(argv);
    }
}

// Each argument is quoted with QuoteCommandLineArgument and the joined line split back, which must
// give the same list, including empty, trailing-backslash, quote-containing and non-ASCII
// arguments.
TEST(CommandLine, QuotingRoundTrips) {
    const std::vector<std::wstring> args = {
        L"prog",  L"", L"a b", L"tail\\", L"q\"uote", L"x\\\\\"y", L"C:\\Program Files\\",
        L"\x4E2D"};
    // The program name is joined unquoted because it holds no space or quote.
    std::wstring line = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        line += L" " + platform::QuoteCommandLineArgument(args[i]);
    }
    EXPECT_EQ(platform::SplitCommandLine(line.c_str()), args);
}

TEST(CommandLine, ProcessLineComesFromArgv) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_GE(count, 1);
    // The program token is the executable as a Windows path.
    EXPECT_EQ(argv[0][1], L':');
    EXPECT_NE(std::wstring(argv[0]).find(L"platform_text_test"), std::wstring::npos);
    LocalFree(argv);
    // The ANSI command line must be the UTF-8 form of the wide one.
    EXPECT_EQ(std::string(GetCommandLineA()), platform::WideToUtf8(GetCommandLineW()));
}

// Microsoft printf rules: in wide functions %s and %c take wide arguments and %S and %C narrow
// ones, %I64 takes 64 bits, and %hs, %ls and %ws fix the width regardless of the function.
TEST(Format, MicrosoftConventions) {
    wchar_t buffer[64];
    struct Case {
        int length;
        std::wstring text;
    };
    // The calls run while the array is built, so only their returned lengths are compared in the
    // loop. The text of two of them is checked by formatting again below.
    const Case cases[] = {
        {_snwprintf(buffer, 64, L"%s|%S|%c|%C", L"\x4E2D", "na\xC3\xAFve", L'w', 'n'),
         L"\x4E2D|na\xEFve|w|n"},
        {_snwprintf(buffer, 64, L"%I64d %I64u %I64x", -5LL, 18446744073709551615ULL, 255LL),
         L"-5 18446744073709551615 ff"},
        {_snwprintf(buffer, 64, L"%ld %lu %d %5.2f|%-4s|%04d", static_cast<LONG>(-7), 3000000000u,
                    42, 3.14159, L"ab", 7),
         L"-7 3000000000 42  3.14|ab  |0007"},
        {_snwprintf(buffer, 64, L"%hs %ls %ws %.2s %%", "h", L"l", L"w", L"xyz"), L"h l w xy %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.length, static_cast<int>(c.text.size()));
    }
    _snwprintf(buffer, 64, L"%s|%S|%c|%C", L"\x4E2D", "na\xC3\xAFve", L'w', 'n');
    EXPECT_STREQ(buffer, L"\x4E2D|na\xEFve|w|n");
    _snwprintf(buffer, 64, L"%ld %lu %d %5.2f|%-4s|%04d", static_cast<LONG>(-7), 3000000000u, 42,
               3.14159, L"ab", 7);
    EXPECT_STREQ(buffer, L"-7 3000000000 42  3.14|ab  |0007");

    // Truncation: no terminator and -1; an exact fit has no terminator either.
    wmemset(buffer, L'#', 8);
    EXPECT_EQ(_snwprintf(buffer, 3, L"%s", L"abcdef"), -1);
    EXPECT_EQ(std::wstring(buffer, 4), L"abc#");
    // 123 fits exactly into 3 units, so its length is returned and no terminator is written,
    // leaving the '#' in place.
    EXPECT_EQ(_snwprintf(buffer, 3, L"%d", 123), 3);
    EXPECT_EQ(std::wstring(buffer, 4), L"123#");
    // swprintf_s instead empties the buffer and returns -1 when the text and its terminator do not
    // fit.
    EXPECT_EQ(swprintf_s(buffer, 3, L"%d", 123), -1);
    EXPECT_EQ(buffer[0], L'\0');
    // key=1000 is 8 characters; _scwprintf only counts them and writes nothing.
    EXPECT_EQ(_scwprintf(L"%s=%d", L"key", 1000), 8);
    EXPECT_EQ(wsprintfW(buffer, L"%s %u", L"n", 5u), 3);
    EXPECT_STREQ(buffer, L"n 5");

    char narrow[16];
    // In a narrow function %S takes a wide string and writes it as UTF-8: a, a space and a
    // three-byte character make 5.
    EXPECT_EQ(_snprintf(narrow, sizeof narrow, "%s %S", "a", L"\x4E2D"), 5);
    EXPECT_STREQ(narrow, "a \xE4\xB8\xAD");
}

TEST(Crt, NumbersAndComparisons) {
    // _wtoi and _wtol clamp at the 32-bit limits and _wtoi64 at the 64-bit limits. Leading spaces
    // are skipped, parsing stops at the first non-digit, and no digits give 0.
    struct IntCase {
        const wchar_t* text;
        long long asInt;
        long long asInt64;
    } ints[] = {
        {L"  42abc", 42, 42},
        {L"-17", -17, -17},
        {L"+8", 8, 8},
        {L"x1", 0, 0},
        {L"99999999999", 2147483647, 99999999999LL},
        {L"-99999999999", -2147483647LL - 1, -99999999999LL},
        {L"99999999999999999999", 2147483647, 9223372036854775807LL},
    };
    for (const auto& c : ints) {
        EXPECT_EQ(_wtoi(c.text), c.asInt) << c.text;
        EXPECT_EQ(_wtol(c.text), c.asInt) << c.text;
        EXPECT_EQ(_wtoi64(c.text), c.asInt64) << c.text;
    }
    EXPECT_DOUBLE_EQ(_wtof(L" 2.5e1x"), 25.0);

    wchar_t buffer[72];
    EXPECT_STREQ(_itow(-255, buffer, 10), L"-255");
    // Base 16 prints the value as unsigned, so -1 becomes eight f's for 32 bits and sixteen for
    // 64.
    EXPECT_STREQ(_itow(-1, buffer, 16), L"ffffffff");
    EXPECT_STREQ(_i64tow(-1, buffer, 16), L"ffffffffffffffff");
    EXPECT_STREQ(_ui64tow(18446744073709551615ULL, buffer, 10), L"18446744073709551615");

    EXPECT_EQ(_wcsicmp(L"Hello", L"hELLO"), 0);
    EXPECT_LT(_wcsicmp(L"apple", L"Banana"), 0);
    EXPECT_EQ(_wcsnicmp(L"PrefixA", L"prefixB", 6), 0);
    EXPECT_EQ(lstrcmpiW(L"MiXed", L"mixED"), 0);
    // lstrcmpiW and lstrcmpW must return exactly -1 here, not just some negative number.
    EXPECT_EQ(lstrcmpiW(L"a", L"B"), -1);
    EXPECT_EQ(lstrcmpW(L"a", L"b"), -1);

    // lstrcpynW's count includes the terminator, so 4 keeps 3 characters.
    lstrcpynW(buffer, L"abcdef", 4);
    EXPECT_STREQ(buffer, L"abc");
    // Too small a destination makes wcscpy_s return ERANGE and empty it. wcsncpy_s with _TRUNCATE
    // instead keeps what fits, 2 characters and a terminator, and returns STRUNCATE.
    EXPECT_EQ(wcscpy_s(buffer, 3, L"abc"), ERANGE);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(wcsncpy_s(buffer, 3, L"abc", _TRUNCATE), STRUNCATE);
    EXPECT_STREQ(buffer, L"ab");
    EXPECT_EQ(wcscat_s(buffer, 5, L"cd"), 0);
    EXPECT_STREQ(buffer, L"abcd");
    // abcd plus e needs 6 units with the terminator, more than the size of 5.
    EXPECT_EQ(wcscat_s(buffer, 5, L"e"), ERANGE);
    // Given a value below 0x10000 in place of a pointer, CharUpperW treats it as one character and
    // returns it upper-cased in the pointer.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(L'q'))),
              static_cast<std::uintptr_t>(L'Q'));
}

TEST(Environment, VariablesIgnoreCaseAndExpand) {
    // Names match regardless of case, and values are shared with the C runtime environment that
    // getenv reads.
    ASSERT_TRUE(SetEnvironmentVariableW(L"Velmora_Text_Test", L"v\x4E2D"));
    wchar_t buffer[16];
    // On success the length without the terminator (2) is returned; with too small a buffer the
    // size needed with the terminator (3) is returned.
    EXPECT_EQ(GetEnvironmentVariableW(L"VELMORA_TEXT_TEST", buffer, 16), 2u);
    EXPECT_STREQ(buffer, L"v\x4E2D");
    EXPECT_EQ(GetEnvironmentVariableW(L"velmora_text_test", buffer, 2), 3u);
    ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_TEXT_TEST", L"w"));
    EXPECT_STREQ(std::getenv("Velmora_Text_Test"), "w");

    wchar_t expanded[64];
    // Known names are replaced and unknown ones left with their percent signs. 21 includes the
    // terminator: awb%NO_SUCH_VAR_X%c% has 20 characters.
    EXPECT_EQ(ExpandEnvironmentStringsW(L"a%velmora_text_test%b%NO_SUCH_VAR_X%c%", expanded, 64),
              21u);
    EXPECT_STREQ(expanded, L"awb%NO_SUCH_VAR_X%c%");
    // A one-unit buffer still gets the size needed: w plus the terminator makes 2.
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%VELMORA_TEXT_TEST%", expanded, 1), 2u);
    // An unknown name's closing '%' can open the next name; an empty name stays.
    ExpandEnvironmentStringsW(L"%NO_SUCH_VAR_X%Velmora_Text_Test%%%", expanded, 64);
    EXPECT_STREQ(expanded, L"%NO_SUCH_VAR_Xw%%");

    // A null value deletes the variable, so the lookup below finds nothing.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_TEXT_TEST", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(L"VELMORA_TEXT_TEST", buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    // A name containing '=' is refused.
    EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
}

// Run in a child process by the test below.
TEST(CommandLine, GivenLineChild) {
    // The parent passes the expected line in this variable; when it is absent, the test is running
    // on its own and is skipped.
    const char* expected = std::getenv("VELMORA_TEXT_TEST_EXPECTED");
    if (expected == nullptr) {
        GTEST_SKIP() << "runs as a child of GivenLineWinsAndIsNotInherited";
    }
    EXPECT_EQ(platform::WideToUtf8(GetCommandLineW()), expected);
    // The variable that carried the line must not be visible in the environment of the process
    // that used it.
    EXPECT_EQ(std::getenv("VELMORA_COMMAND_LINE"), nullptr);
}

TEST(CommandLine, GivenLineWinsAndIsNotInherited) {
    // The line holds a quoted program path, a double space, an escaped quote and a non-ASCII
    // character, and all of it must come back byte for byte.
    const std::string line = "\"C:\\Program Files\\App\\p.exe\"  a \"b \\\"c\" \xE4\xB8\xAD";
    // The shell's /proc/self/exe is the shell, so the program is named explicitly.
    char self[4096];
    // readlink writes no terminator, so one byte is kept spare and the length n is used instead.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // Both variables carry the same line in single quotes for the shell. The child runs only
    // GivenLineChild with its output discarded, so only its exit status is checked.
    const std::string run = "VELMORA_COMMAND_LINE='" + line + "' VELMORA_TEXT_TEST_EXPECTED='" +
                            line + "' '" + std::string(self, static_cast<std::size_t>(n)) +
                            "' --gtest_filter=CommandLine.GivenLineChild > /dev/null";
    EXPECT_EQ(std::system(run.c_str()), 0);
}
