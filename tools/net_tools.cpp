// Network exports: the MAC address through NetBIOS, opening a URL in a new Internet Explorer
// window, and requesting a URL silently through WinINet.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/nb30.h"
#include "platform/wininet.h"
#include "tools/halvex.h"
#include "tools/halvex_names.h"

namespace {

// Only web addresses are opened; anything else (a program path, a document) is refused.
bool is_web_url(const char* url) {
    static const char* const kSchemes[] = {"http://", "https://", "ftp://"};
    bool known = false;
    for (const char* scheme : kSchemes) {
        if (_strnicmp(url, scheme, std::strlen(scheme)) == 0) {
            known = true;
        }
    }
    if (!known) {
        return false;
    }
    // The URL is quoted on the command line: no quote or control character may end it early.
    for (const char* p = url; *p != 0; ++p) {
        // Casting to unsigned keeps bytes at or above 0x80 from reading as negative, so non-ASCII
        // text passes while tab, newline and the rest below 0x20 are refused.
        if (*p == '"' || static_cast<unsigned char>(*p) < 0x20) {
            return false;
        }
    }
    return true;
}

// Closes its WinINet handle when it leaves scope; a null handle is allowed and left alone.
struct internet_handle {
    HINTERNET handle;
    ~internet_handle() {
        if (handle != nullptr) {
            InternetCloseHandle(handle);
        }
    }
};

}  // namespace

HALVEX_API BOOL GetMacAddress(char* buffer) {
    if (buffer == nullptr) {
        return FALSE;
    }
    // The buffer is preset to sixteen '0' characters and a terminator, so it must hold 17 bytes,
    // and that text is what a caller sees after a FALSE return.
    std::memcpy(buffer, "0000000000000000", 17);
    LANA_ENUM adapters{};
    NCB ncb{};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<UCHAR*>(&adapters);
    ncb.ncb_length = sizeof(adapters);
    if (Netbios(&ncb) != NRC_GOODRET) {
        return FALSE;
    }
    // i <= MAX_LANA bounds the index into adapters.lana even if the reported length is larger.
    for (UCHAR i = 0; i < adapters.length && i <= MAX_LANA; ++i) {
        ncb = NCB{};
        // Each adapter is reset before its status is asked for; an adapter that fails either step
        // is skipped and the next one is tried.
        ncb.ncb_command = NCBRESET;
        ncb.ncb_lana_num = adapters.lana[i];
        if (Netbios(&ncb) != NRC_GOODRET) {
            continue;
        }
        unsigned char status[600] = {};
        ncb = NCB{};
        ncb.ncb_command = NCBASTAT;
        ncb.ncb_lana_num = adapters.lana[i];
        // A call name of "*" padded with spaces asks for the local adapter's own status.
        std::memset(ncb.ncb_callname, ' ', NCBNAMSZ);
        ncb.ncb_callname[0] = '*';
        ncb.ncb_buffer = status;
        ncb.ncb_length = sizeof(status);
        if (Netbios(&ncb) != NRC_GOODRET) {
            continue;
        }
        ADAPTER_STATUS adapter{};
        // The status buffer begins with an ADAPTER_STATUS, followed by name entries that are not
        // read.
        std::memcpy(&adapter, status, sizeof(adapter));
        const UCHAR* a = adapter.adapter_address;
        // Thirteen bytes hold twelve hex digits and the terminator: address bytes 00 1a 2b 3c 4d
        // 5e become "001a2b3c4d5e". The first adapter that answers wins.
        std::snprintf(buffer, 13, "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        return TRUE;
    }
    return FALSE;
}

HALVEX_API void OpenURLInIEA(const char* url) {
    if (url == nullptr || !is_web_url(url)) {
        return;
    }
    std::string parameters = std::string("-new \"") + url + "\"";
    char program[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathA(nullptr, program, CSIDL_PROGRAM_FILES, FALSE) ||
        !PathAppendA(program, "Internet Explorer\\iexplore.exe")) {
        return;
    }
    char folder[MAX_PATH] = {};
    std::memcpy(folder, program, sizeof(folder));
    // The working folder is the program's own folder, made by stripping the file name from a copy
    // of the path.
    PathRemoveFileSpecA(folder);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessA needs a writable command line, taken from the string's own buffer.
    parameters.push_back(0);
    if (CreateProcessA(program, parameters.data(), nullptr, nullptr, FALSE, 0, nullptr, folder,
                       &startup, &info)) {
        // The new process is not waited for; the function returns as soon as it starts.
        platform::unique_handle process(info.hProcess);
        platform::unique_handle thread(info.hThread);
        return;
    }
    ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOW);
}

HALVEX_API void SilentOpenURLA(const char* url) {
    if (url == nullptr) {
        return;
    }
    char agent[1024] = {};
    DWORD size = sizeof(agent);
    // If the user agent cannot be obtained, the session is opened with an empty agent string.
    if (FAILED(ObtainUserAgentString(0, agent, &size))) {
        agent[0] = 0;
    }
    internet_handle session{
        InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)};
    if (session.handle == nullptr) {
        return;
    }
    // Opened and closed at once: the request is what counts, the answer is not read.
    internet_handle request{
        InternetOpenUrlA(session.handle, url, nullptr, 0, INTERNET_FLAG_RELOAD, 0)};
}
