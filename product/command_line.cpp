/*
 * Splits a command line into switches. SplitCommandLine breaks it into arguments with
 * CommandLineToArgvW, SplitSwitch cuts one argument at its first colon, and ParseCommandLine
 * collects the named, non-empty pairs into a map. SkipProgramToken separately steps past the
 * program's own token.
 */
#include "product/command_line.h"

#include "platform/win32.h"

std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine) {
    std::vector<std::wstring> arguments;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine, &count);
    // A failed split gives an empty list rather than an error.
    if (argv == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.emplace_back(argv[i]);
    }
    // The argument array from CommandLineToArgvW is one LocalAlloc block and must be freed with
    // LocalFree.
    LocalFree(argv);
    return arguments;
}

bool SplitSwitch(const std::wstring& argument, std::wstring& name, std::wstring& value) {
    const std::size_t colon = argument.find(L':');
    if (colon == std::wstring::npos) {
        return false;
    }
    // The first character (normally "-") is skipped whatever it is.
    name = colon > 1 ? argument.substr(1, colon - 1) : std::wstring();
    value = argument.substr(colon + 1);
    return true;
}

const wchar_t* SkipProgramToken(const wchar_t* commandLine) {
    if (commandLine == nullptr) {
        return nullptr;
    }
    const wchar_t* p = commandLine;
    // The program token ends at the first blank outside quotes; quotes are not escaped in it.
    bool quoted = false;
    for (; *p != 0; ++p) {
        if (*p == L'"') {
            quoted = !quoted;
        } else if (!quoted && (*p == L' ' || *p == L'\t')) {
            break;
        }
    }
    // The blanks after the program token are skipped, so the result starts at the first argument
    // or the terminator.
    while (*p == L' ' || *p == L'\t') {
        ++p;
    }
    return p;
}

void CSoftwareApp::ParseCommandLine(const wchar_t* text,
                                    std::map<std::wstring, std::wstring>& map) {
    if (text == nullptr || text[0] == 0) {
        return;
    }
    // The map is cleared only after the null or empty check, so that case keeps its old contents.
    map.clear();
    for (const std::wstring& argument : SplitCommandLine(text)) {
        std::wstring name, value;
        if (SplitSwitch(argument, name, value) && !name.empty() && !value.empty()) {
            map.emplace(name, value);
        }
    }
}
