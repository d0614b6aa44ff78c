// The shell operations behind the Lua object "Velmora.Software.OSShell": files, folders,
// registry, system facts, the screen, text, shell execution, the default browser, shortcuts,
// start at logon and zip extraction. Native code reaches them through
// CIconRenderer::GetInstance(). No operation uses the object's fields; they run on the
// user-interface thread unless a comment says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

class ShellUtil {
  public:
    // Files and folders.
    bool QueryFileExists(const wchar_t* path);
    // SHCreateDirectoryExW's result (0 = created); 0 for a null or empty path.
    int CreateDir(const wchar_t* path);
    bool CopyPathFile(const wchar_t* source, const wchar_t* target, bool failIfExists);
    // Removes the last element in place; true when something was removed.
    bool PathRemoveFileSpec(wchar_t* path);
    bool PathIsDirectory(const wchar_t* path);
    bool DeletePathFile(const wchar_t* path);
    // True when the folder exists or could be created.
    bool IsDirEffective(const wchar_t* path);
    // The desktop folder with a trailing backslash, UTF-8.
    bool GetDesktopPath(std::string& path);
    std::uint64_t GetFreePartitionSpace(const char* path);
    std::uint64_t GetPartitionSpace(const char* path);
    // The "FileVersion" text of the version resource's first translation.
    bool GetVersionFromFile(const wchar_t* path, std::wstring& version);
    // Creation, last access and last write as seconds since 1970 (0 for earlier times).
    bool GetFileTimes(const wchar_t* path, std::int64_t& creation, std::int64_t& lastAccess,
                      std::int64_t& lastWrite);
    // The three dates as "yyyy-mm-dd" in local time; 0 on success, 1 on failure.
    int GetFileTimeInfo(const wchar_t* path, std::wstring& creation, std::wstring& lastAccess,
                        std::wstring& lastWrite);
    // Last access in seconds since 1970, cut to 32 bits; 0 on failure.
    std::uint32_t GetLastAccessTime(const wchar_t* path);
    // "今天" for a time above 0 and not in the future, else "未知".
    std::wstring GetLastAccessTimeDesc(std::int64_t time);

    // Registry. `root` is "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE" or
    // "HKEY_USERS" (ASCII case ignored); null for any other name.
    static HKEY RootKeyFromName(const char* root);
    // 0 with the type and the number (REG_DWORD) or the UTF-8 text (REG_SZ, REG_EXPAND_SZ,
    // unexpanded); 1 on failure.
    int QueryRegValue(const char* root, const char* subkey, const char* valueName, DWORD& type,
                      DWORD& number, std::string& text);
    // True when the key opens and the value is text (REG_SZ or REG_EXPAND_SZ), whatever its
    // length.
    bool QueryRegString(HKEY root, const wchar_t* subkey, const wchar_t* valueName);

    // Shows the folder dialog (UTF-8 texts); `chosen` stays empty when it is cancelled.
    void FolderDialog(const char* title, const char* initialFolder, std::string& chosen);

    // System facts.
    std::wstring GetOperationSystemName();
    int GetEnumSystemType();
    bool Is64BitSystem();
    bool GetWorkArea(int x, int y, RECT& area);
    bool GetScreenArea(int x, int y, RECT& area);
    bool IsFullScreen();
    int GetKeyState(int virtualKey);

    // Text in UTF-16 units: the part from `first` to `last` (0-based, inclusive), or the text
    // unchanged when the positions do not select anything.
    static std::u16string GetSubString(const std::u16string& text, int first, int last);
    static std::size_t GetStringLength(const char* utf8);
    // 1, 0 or -1 of two four-part versions; 0 when either is not one.
    int CompareVersion(const wchar_t* a, const wchar_t* b);
    // Dotted versions compared part by part (the catalogue's comparison).
    int CompareDottedVersion(const std::wstring& first, const std::wstring& second);

    // Execution. The texts are UTF-8; null stays empty. Returns what ShellExecuteW returned.
    INT_PTR ShellExecute(HWND window, const char* operation, const char* file,
                         const char* parameters, const char* directory, const char* showMode);
    // The show command of a name "SW_..." (exact case); 0 for any other text.
    static int ShowCommandFromName(const char* name);
    // Ends every process whose executable name equals the name (case ignored).
    void KillProcessByName(const wchar_t* name);
    // Opens the URL (UTF-8) with the user's browser, else the fallback browser, else the
    // host's own opener; true when one started. Only http, https and ftp URLs are opened.
    bool OpenURL(const char* url);
    // True for a URL that starts with "http://", "https://" or "ftp://" (any case) and has
    // more after it.
    static bool IsWebUrl(const std::wstring& url);
    // Splits a browser's open command into program and parameters with the URL put in place
    // of "%1" (or as the only parameter).
    static void SplitBrowserCommand(const std::wstring& command, const std::wstring& url,
                                    std::wstring& program, std::wstring& parameters);
    // The URL with double quotes, blanks, control characters and the backslashes that end it
    // percent-encoded, so that it stays one whole argument of a command line.
    static std::wstring EncodeUrlForCommandLine(const std::wstring& url);

    // Shortcuts: location 0 the desktop, 1 Quick Launch, 2 the common desktop.
    bool CreateShortCutLink(const wchar_t* name, const wchar_t* target, int location,
                            const wchar_t* iconLocation, const wchar_t* arguments);
    // Finds a shortcut of the running program at the location: its name without extension,
    // arguments and icon location (UTF-8).
    bool GetZUShortCutLinkInfo(int location, std::string& name, std::string& arguments,
                               std::string& iconLocation);
    // Writes the program's icon with the number on a badge (48 and 32 pixels; below 1: none)
    // and plain at 16 pixels into "<folder><UTC time>.ico"; `path` is that file (UTF-8).
    bool CreateShortCutIcon(const wchar_t* folder, int number, int bitDepth, std::string& path);
    // Start at logon: the Run value "Kelvane" of the current user.
    bool SetStartupAutoRun(bool on);
    bool QueryStartupAutoRun();

    // Unpacks every entry of the archive into the folder (any thread).
    bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder);
};
