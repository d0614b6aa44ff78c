// Shell execution, the default browser, shortcuts, start at logon and the process killer of
// the shell object.
#include <cstring>
#include <cwchar>

#include "host/shell/shell_util.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "utility/filesystem.h"

namespace {

// Per-user Run key under HKEY_CURRENT_USER: SetStartupAutoRun writes or deletes the value
// kRunValue here, and QueryStartupAutoRun reads it.
const wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kRunValue[] = L"Kelvane";

// Reads a text value of at most `bytes` bytes; false when the key or value cannot be read.
bool ReadText(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD bytes,
              std::wstring& text) {
    platform::unique_hkey key;
    if (RegOpenKeyExW(root, subkey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    // One more zeroed character than `bytes` holds keeps the text terminated even when the stored
    // data fills all `bytes` without its own null; for example, 1024 bytes gives 513 characters.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    // The size passed is `bytes`, not the buffer's byte size, so the registry never writes into
    // the final character; a longer value fails with ERROR_MORE_DATA and the function returns
    // false.
    DWORD size = bytes;
    DWORD type = 0;
    // Only REG_SZ and REG_EXPAND_SZ are accepted, and REG_EXPAND_SZ comes back without its
    // environment variables expanded.
    if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // The copy stops at the first null, so text stored after an embedded null is dropped.
    text = buffer.data();
    return true;
}

// The folder of a shortcut location: with a trailing backslash when asked, the Quick Launch
// folder always with one; empty for an unknown location.
std::wstring LocationFolder(int location, bool trailingBackslash) {
    wchar_t folder[MAX_PATH + 1] = {};
    // Location 0 is the user's desktop, 2 the all-users desktop and 1 the Quick Launch folder
    // under the roaming AppData folder.
    switch (location) {
        case 0:
        case 2:
            if (!SHGetSpecialFolderPathW(
                    nullptr, folder, location == 0 ? CSIDL_DESKTOP : CSIDL_COMMON_DESKTOPDIRECTORY,
                    FALSE)) {
                return std::wstring();
            }
            return trailingBackslash ? std::wstring(folder) + L"\\" : std::wstring(folder);
        case 1:
            if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_APPDATA, FALSE)) {
                return std::wstring();
            }
            // Quick Launch ignores `trailingBackslash` and always ends in a backslash.
            return std::wstring(folder) + L"\\Microsoft\\Internet Explorer\\Quick Launch\\";
        default:
            return std::wstring();
    }
}

// A shell link object with its file interface; released on every path.
struct ShellLink {
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    ShellLink() {
        // CoCreateInstance fails when COM is not initialized on the calling thread, leaving
        // valid() false.
        if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IShellLinkW, reinterpret_cast<void**>(&link)))) {
            if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
                // Reset so the destructor never releases a pointer left by a failed
                // QueryInterface.
                file = nullptr;
            }
        }
    }
    ~ShellLink() {
        if (file != nullptr) {
            file->Release();
        }
        if (link != nullptr) {
            link->Release();
        }
    }
    // Copying is deleted so each interface pointer is released exactly once.
    ShellLink(const ShellLink&) = delete;
    ShellLink& operator=(const ShellLink&) = delete;
    bool valid() const { return link != nullptr && file != nullptr; }
};

}  // namespace

// Maps a ShowWindow constant name to its number by exact, case-sensitive match; null or unknown
// names give 0 (SW_HIDE), and "SW_MAXIMIZE" and "SW_SHOWMAXIMIZED" both give 3.
int ShellUtil::ShowCommandFromName(const char* name) {
    static const struct {
        const char* name;
        int command;
    } kModes[] = {
        {"SW_HIDE", 0},          {"SW_MAXIMIZE", 3},       {"SW_MINIMIZE", 6},
        {"SW_RESTORE", 9},       {"SW_SHOW", 5},           {"SW_SHOWDEFAULT", 10},
        {"SW_SHOWMAXIMIZED", 3}, {"SW_SHOWMINIMIZED", 2},  {"SW_SHOWMINNOACTIVE", 7},
        {"SW_SHOWNA", 8},        {"SW_SHOWNOACTIVATE", 4}, {"SW_SHOWNORMAL", 1},
    };
    if (name == nullptr) {
        return 0;
    }
    for (const auto& mode : kModes) {
        if (std::strcmp(name, mode.name) == 0) {
            return mode.command;
        }
    }
    return 0;
}

INT_PTR ShellUtil::ShellExecute(HWND window, const char* operation, const char* file,
                                const char* parameters, const char* directory,
                                const char* showMode) {
    // Null arguments become empty wide strings, so ShellExecuteW always receives strings, never
    // null pointers.
    const std::wstring wideOperation = platform::Utf8ToWide(operation ? operation : "");
    const std::wstring wideFile = platform::Utf8ToWide(file ? file : "");
    const std::wstring wideParameters = platform::Utf8ToWide(parameters ? parameters : "");
    const std::wstring wideDirectory = platform::Utf8ToWide(directory ? directory : "");
    const HINSTANCE result =
        ShellExecuteW(window, wideOperation.c_str(), wideFile.c_str(), wideParameters.c_str(),
                      wideDirectory.c_str(), ShowCommandFromName(showMode));
    // ShellExecuteW's result as an integer, where values above 32 mean success, as OpenURL checks.
    return reinterpret_cast<INT_PTR>(result);
}

// Terminates every process whose executable file name matches `name` case-insensitively, the
// running process included if it matches; szExeFile holds no folder, so `name` must be a bare file
// name such as "app.exe".
void ShellUtil::KillProcessByName(const wchar_t* name) {
    if (name == nullptr) {
        return;
    }
    // The snapshot's "no handle" is INVALID_HANDLE_VALUE, as a file's.
    platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
        return;
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, name) == 0) {
            platform::unique_handle process(
                OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
            // Processes that cannot be opened for termination, for lack of rights for instance,
            // are skipped without an error.
            if (process.valid()) {
                TerminateProcess(process.get(), 0);
            }
        }
    }
}

bool ShellUtil::IsWebUrl(const std::wstring& url) {
    for (const wchar_t* scheme : {L"http://", L"https://", L"ftp://"}) {
        const std::size_t length = std::wcslen(scheme);
        if (url.size() > length && _wcsnicmp(url.c_str(), scheme, length) == 0) {
            return true;
        }
    }
    return false;
}

// Percent-encodes quotes, spaces, control characters, DEL and every trailing backslash, leaving
// other characters, non-ASCII included, as they are: `a b\\` becomes `a%20b%5C%5C`.
std::wstring ShellUtil::EncodeUrlForCommandLine(const std::wstring& url) {
    std::wstring encoded;
    encoded.reserve(url.size());
    // Backslashes that end the URL would escape a closing quote after it.
    std::size_t trailing = url.size();
    while (trailing > 0 && url[trailing - 1] == L'\\') {
        --trailing;
    }
    for (std::size_t i = 0; i < url.size(); ++i) {
        const wchar_t c = url[i];
        if (c == L'"' || c == L' ' || c < 0x20 || c == 0x7F || i >= trailing) {
            wchar_t escape[4] = {};
            // Every encoded character is at most 0x7F, so "%XX" plus its null fits the
            // four-character buffer.
            std::swprintf(escape, 4, L"%%%02X", static_cast<unsigned>(c));
            encoded += escape;
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// Takes the first quoted part as the program and the text after its closing quote as parameters;
// for `"C:\b\b.exe" -- "%1"` the program is `C:\b\b.exe` and the parameters ` -- "URL"`.
void ShellUtil::SplitBrowserCommand(const std::wstring& command, const std::wstring& url,
                                    std::wstring& program, std::wstring& parameters) {
    program = command;
    parameters.clear();
    const std::size_t open = command.find(L'"');
    if (open != std::wstring::npos) {
        const std::wstring rest = command.substr(open + 1);
        const std::size_t close = rest.find(L'"');
        if (close != std::wstring::npos) {
            program = rest.substr(0, close);
            parameters = rest.substr(close + 1);
        } else {
            // Without a closing quote, everything after the opening quote becomes the program and
            // the parameters stay empty.
            program = rest;
        }
    }
    // Only the first "%1" is replaced; with none, the URL replaces the whole parameter text,
    // dropping any switches.
    const std::size_t placeholder = parameters.find(L"%1");
    if (placeholder != std::wstring::npos) {
        parameters.replace(placeholder, 2, url);
    } else {
        parameters = url;
    }
}

// Tries, in order, the UserChoice ProgId's open command (Windows 6.1 only), the http class's open
// command, Internet Explorer under Program Files, then ShellExecute on the URL itself; non-web
// URLs return false without launching anything.
bool ShellUtil::OpenURL(const char* url) {
    const std::wstring given = platform::Utf8ToWide(url ? url : "");
    if (!IsWebUrl(given)) {
        return false;
    }
    // Percent-encoded so that the URL arrives as one argument whatever the command line
    // around it looks like.
    const std::wstring wideUrl = EncodeUrlForCommandLine(given);
    std::wstring command;
    bool haveCommand = false;
    const DWORD version = GetVersion();
    bool readHttpCommand = true;
    // GetVersion keeps the major version in the low byte and the minor version in the high byte of
    // its low word, so this matches version 6.1 only.
    if (LOBYTE(LOWORD(version)) == 6 && HIBYTE(LOWORD(version)) == 1) {
        std::wstring progId;
        if (ReadText(HKEY_CURRENT_USER,
                     L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\"
                     L"UserChoice",
                     L"Progid", 1024, progId)) {
            if (progId.empty()) {
                readHttpCommand = false;  // an empty choice goes to the fallback
            } else if (ReadText(HKEY_CLASSES_ROOT, (progId + L"\\shell\\open\\command").c_str(),
                                nullptr, 1024, command)) {
                haveCommand = true;
                readHttpCommand = false;
            }
        }
    }
    if (readHttpCommand) {
        haveCommand =
            ReadText(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr, 1024, command);
    }
    if (haveCommand && !command.empty()) {
        std::wstring program;
        std::wstring parameters;
        SplitBrowserCommand(command, wideUrl, program, parameters);
        // An unquoted command line with switches leaves its switches in `program`, which then
        // fails this file check and falls through to the Internet Explorer attempt.
        if (zu::filesystem::file_utility::is_file(program.c_str())) {
            const HINSTANCE started = ShellExecuteW(nullptr, L"open", program.c_str(),
                                                    parameters.c_str(), nullptr, SW_SHOWNORMAL);
            if (reinterpret_cast<INT_PTR>(started) > 32) {
                return true;
            }
        }
    }
    // The 64 spare characters hold the 31-character iexplore.exe suffix that wcsncat appends.
    wchar_t programFiles[MAX_PATH + 64] = {};
    if (SHGetSpecialFolderPathW(GetDesktopWindow(), programFiles, CSIDL_PROGRAM_FILES, FALSE)) {
        std::wcsncat(programFiles, L"\\Internet Explorer\\iexplore.exe", 64);
        // The URL is already encoded, so the quotes keep it as one argument.
        const std::wstring quoted = L"\"" + wideUrl + L"\"";
        if (zu::filesystem::file_utility::is_file(programFiles) &&
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", programFiles, quoted.c_str(),
                                                    nullptr, SW_SHOWNORMAL)) > 32) {
            return true;
        }
    }
    // No browser on the machine: the host's own opener takes the URL.
    const HINSTANCE started =
        ShellExecuteW(nullptr, L"open", wideUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(started) > 32;
}

// Saves `name`.lnk in the location's folder; an unknown location gives an empty folder, so the
// path becomes relative, and a null name gives ".lnk"; any failed setter returns false before
// anything is saved.
bool ShellUtil::CreateShortCutLink(const wchar_t* name, const wchar_t* target, int location,
                                   const wchar_t* iconLocation, const wchar_t* arguments) {
    ShellLink shell;
    if (!shell.valid() || target == nullptr || FAILED(shell.link->SetPath(target))) {
        return false;
    }
    if (arguments != nullptr && FAILED(shell.link->SetArguments(arguments))) {
        return false;
    }
    if (iconLocation != nullptr && FAILED(shell.link->SetIconLocation(iconLocation, 0))) {
        return false;
    }
    const std::wstring path = LocationFolder(location, true) + (name ? name : L"") + L".lnk";
    return SUCCEEDED(shell.file->Save(path.c_str(), TRUE));
}

// Returns the name without extension, the arguments and the icon path of the first shortcut in the
// folder whose target equals the running executable, compared case-insensitively; the outputs are
// left untouched when none is found.
bool ShellUtil::GetZUShortCutLinkInfo(int location, std::string& name, std::string& arguments,
                                      std::string& iconLocation) {
    const std::wstring folder = LocationFolder(location, false);
    ShellLink shell;
    if (!shell.valid()) {
        return false;
    }
    const std::wstring program = zu::filesystem::path_utility::get_current_exe_path();
    WIN32_FIND_DATAW found{};
    platform::unique_find find(FindFirstFileW((folder + L"\\*.*").c_str(), &found));
    if (!find.valid()) {
        return false;
    }
    do {
        // Any name containing ".lnk" is tried; files that do not load as links are skipped by the
        // Load check.
        if (std::wcsstr(found.cFileName, L".lnk") == nullptr) {
            continue;
        }
        const std::wstring linkPath = folder + L"\\" + found.cFileName;
        // The one ShellLink object is reused, and each Load replaces the previous shortcut's data.
        if (FAILED(shell.file->Load(linkPath.c_str(), STGM_READ))) {
            continue;
        }
        wchar_t target[MAX_PATH] = {};
        if (FAILED(shell.link->GetPath(target, MAX_PATH, nullptr, 0)) ||
            _wcsicmp(target, program.c_str()) != 0) {
            continue;
        }
        wchar_t linkArguments[MAX_PATH] = {};
        wchar_t icon[MAX_PATH] = {};
        int iconIndex = 0;
        shell.link->GetArguments(linkArguments, MAX_PATH);
        // The icon index is read but not returned.
        shell.link->GetIconLocation(icon, MAX_PATH, &iconIndex);
        name =
            platform::WideToUtf8(zu::filesystem::path_utility::get_file_main_name(found.cFileName));
        arguments = platform::WideToUtf8(linkArguments);
        iconLocation = platform::WideToUtf8(icon);
        return true;
    } while (FindNextFileW(find.get(), &found));
    return false;
}

// Turning it on writes the quoted executable path with "-show:hide -starttype:autorun"; turning it
// off deletes the value, and a value that is already absent still counts as success.
bool ShellUtil::SetStartupAutoRun(bool on) {
    platform::unique_hkey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_WRITE, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    if (on) {
        wchar_t program[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, program, MAX_PATH);
        const std::wstring data =
            L"\"" + std::wstring(program) + L"\" -show:hide -starttype:autorun";
        // A value the registry does not keep (its file damaged, the disk full) is no success.
        return RegSetValueExW(
                   key.get(), kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    const LSTATUS removed = RegDeleteValueW(key.get(), kRunValue);
    return removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND;
}

// True only when the value exists, is text, fits in MAX_PATH characters (520 bytes) and is not
// empty; its content is not compared with the current executable.
bool ShellUtil::QueryStartupAutoRun() {
    std::wstring value;
    return ReadText(HKEY_CURRENT_USER, kRunKey, kRunValue, MAX_PATH * sizeof(wchar_t), value) &&
           !value.empty();
}
