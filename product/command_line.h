// Command-line switches of the form <leading character><name>:<value>. Any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

// The arguments of a command line split by the Windows rules.
std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine);

// Name (from the second character up to the first ":") and value (after it) of one switch;
// false for an argument without ":".
bool SplitSwitch(const std::wstring& argument, std::wstring& name, std::wstring& value);

// The command line without its first token (the program), as wWinMain receives it.
const wchar_t* SkipProgramToken(const wchar_t* commandLine);

class CSoftwareApp {
  public:
    // Replaces the map with the switches of the text whose name and value are both non-empty
    // (an earlier switch of the same name wins). A null or empty text changes nothing.
    static void ParseCommandLine(const wchar_t* text, std::map<std::wstring, std::wstring>& map);
};
