// The process command line: the exact text a parent of this layer gave (VELMORA_COMMAND_LINE),
// or one rebuilt from argv, and its splitting into arguments with the Windows rules.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace {

constexpr const char* kCommandLineVariable = "VELMORA_COMMAND_LINE";

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// Quotes one argument so that the Windows rules read it back unchanged.
std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The program's own path as a Windows path.
std::wstring ExecutablePath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return L"";
    }
    return platform::FromHostPath(std::string(buffer, static_cast<std::size_t>(n)));
}

std::wstring RebuildFromArgv() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    std::wstring line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
            // The program token names the program as Windows code sees it; it is quoted but
            // not escaped, as its own rules read it.
            std::wstring program = args[0].find('/') != std::string::npos
                                       ? ExecutablePath()
                                       : platform::Utf8ToWide(args[0]);
            if (program.empty()) {
                program = platform::Utf8ToWide(args[0]);
            }
            line += program.find_first_of(L" \t") != std::wstring::npos ? L"\"" + program + L"\""
                                                                        : program;
        } else {
            line += L" " + QuoteArgument(platform::Utf8ToWide(args[i]));
        }
    }
    return line;
}

struct CommandLine {
    std::wstring wide;
    std::string narrow;
};

CommandLine& ProcessCommandLine() {
    static CommandLine* line = [] {
        auto* l = new CommandLine;
        if (const char* given = std::getenv(kCommandLineVariable)) {
            l->wide = platform::Utf8ToWide(given);
            // The process's own children get their command lines from whoever starts them.
            unsetenv(kCommandLineVariable);
        } else {
            l->wide = RebuildFromArgv();
        }
        l->narrow = platform::WideToUtf8(l->wide);
        return l;
    }();
    return *line;
}

}  // namespace

namespace platform {
// Quotes an argument for a Windows command line (used by the process functions too).
std::wstring QuoteCommandLineArgument(const std::wstring& arg) {
    return QuoteArgument(arg);
}

// Splits a command line with the Windows rules.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
    std::vector<std::wstring> args;
    const wchar_t* p = line;
    // The program name: up to the closing quote, or to the first white space; no escapes.
    std::wstring program;
    if (*p == L'"') {
        ++p;
        while (*p != 0 && *p != L'"') {
            program.push_back(*p++);
        }
        if (*p == L'"') {
            ++p;
        }
    } else {
        while (*p != 0 && static_cast<unsigned>(*p) > L' ') {
            program.push_back(*p++);
        }
    }
    args.push_back(program);
    for (;;) {
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        std::wstring arg;
        bool quoted = false;
        while (*p != 0 && (quoted || !IsBlank(*p))) {
            if (*p == L'\\') {
                std::size_t backslashes = 0;
                while (*p == L'\\') {
                    ++backslashes;
                    ++p;
                }
                if (*p == L'"') {
                    arg.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        arg.push_back(L'"');
                        ++p;
                    }
                } else {
                    arg.append(backslashes, L'\\');
                }
            } else if (*p == L'"') {
                ++p;
                if (quoted && *p == L'"') {
                    // "" inside quotes is a literal quote and ends the quoted part.
                    arg.push_back(L'"');
                    ++p;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
            } else {
                arg.push_back(*p++);
            }
        }
        args.push_back(arg);
    }
    return args;
}
}  // namespace platform

extern "C" LPWSTR WINAPI GetCommandLineW() {
    return ProcessCommandLine().wide.data();
}

extern "C" LPSTR WINAPI GetCommandLineA() {
    return ProcessCommandLine().narrow.data();
}

extern "C" LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    if (pNumArgs == nullptr || lpCmdLine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args;
    if (lpCmdLine[0] == 0) {
        args.push_back(ExecutablePath());
    } else {
        args = platform::SplitCommandLine(lpCmdLine);
    }
    // One block: the pointer array, then the strings, freed with one LocalFree.
    std::size_t chars = 0;
    for (const auto& a : args) {
        chars += a.size() + 1;
    }
    const std::size_t pointers = (args.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, pointers + chars * sizeof(wchar_t)));
    if (block == nullptr) {
        return nullptr;
    }
    auto* text = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(block) + pointers);
    for (std::size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        std::wmemcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    block[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return block;
}
