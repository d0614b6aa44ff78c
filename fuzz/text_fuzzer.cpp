// Feeds arbitrary bytes to the code-page conversions and the command-line splitter and checks
// their invariants: size queries match conversions, valid text round-trips, and quoted
// arguments split back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "platform/win32.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Two-pass conversion: the first call, with no buffer, returns the needed length, and the second
// must fill exactly that many. A zero length (empty input, or an invalid sequence under
// MB_ERR_INVALID_CHARS) gives an empty string without the second call.
std::wstring Decode(UINT codePage, const std::string& bytes, DWORD flags) {
    const int n = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (n > 0) {
        Check(MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                  out.data(), n) == n);
    }
    return out;
}

// The same two-pass scheme toward bytes, with flags 0 and no default character, so the length
// query and the conversion must agree.
std::string Encode(UINT codePage, const std::wstring& text) {
    const int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n > 0) {
        Check(WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                  out.data(), n, nullptr, nullptr) == n);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Empty input is skipped because it decodes to empty text, which the non-empty check below
    // would reject.
    if (size == 0) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_GBK)}) {
        const std::wstring lenient = Decode(codePage, bytes, 0);
        // Lenient decoding replaces bad sequences instead of failing, so non-empty input must give
        // some text in either code page.
        Check(!lenient.empty());
        const bool strictOk = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(),
                                                  static_cast<int>(size), nullptr, 0) > 0;
        // Text read without replacements is the text written back.
        if (strictOk && codePage == CP_UTF8) {
            Check(Encode(CP_UTF8, lenient) == bytes);
        }
        // UTF-16 to UTF-8 and back must reproduce the lenient text, whichever code page produced
        // it.
        const std::wstring again = Decode(CP_UTF8, Encode(CP_UTF8, lenient), 0);
        Check(again == lenient);
    }

    // Bytes as arguments: quoting then splitting gives them back.
    const std::wstring wide = platform::Utf8ToWide(bytes);
    std::vector<std::wstring> args = {L"prog"};
    std::size_t start = 0;
    // Splits at each LF and keeps a trailing empty piece: "a\nb\n" gives "a", "b" and "", so empty
    // arguments must survive quoting too.
    for (std::size_t i = 0; i <= wide.size(); ++i) {
        if (i == wide.size() || wide[i] == L'\n') {
            std::wstring arg = wide.substr(start, i - start);
            // A piece holding a NUL is dropped, since the C string handed to the splitter would
            // end there.
            if (arg.find(L'\0') == std::wstring::npos) {
                args.push_back(arg);
            }
            start = i + 1;
        }
    }
    std::wstring line = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        line += L" " + platform::QuoteCommandLineArgument(args[i]);
    }
    Check(platform::SplitCommandLine(line.c_str()) == args);

    // Any line splits without fault.
    if (wide.find(L'\0') == std::wstring::npos) {
        // The system splitter only has to return at least one entry and end its array with a null
        // after count entries; the array is freed with LocalFree.
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
        Check(argv != nullptr && count >= 1 && argv[count] == nullptr);
        LocalFree(argv);
    }
    return 0;
}
