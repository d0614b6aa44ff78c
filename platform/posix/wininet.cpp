// WinINet URL opening over libcurl. A request runs on the calling thread and stops at the
// first byte of the body, so the call returns once the headers arrived and nothing more of the
// answer is read. Like WinINet it gives up on a connection that takes longer than the connect
// time-out, and on a server that sends nothing for longer than the receive time-out. The answer
// as a whole (every header of it, through every redirection) must arrive within the receive
// time-out after the connection is made, so a server that trickles header lines cannot hold the
// caller; and the whole call ends within the connect and receive time-outs together.
#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/posix/internal/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/time.h"
#include "platform/wininet.h"

using namespace platform::detail;

namespace {

// WinINet's default time-outs, in milliseconds.
constexpr DWORD kConnectTimeoutMs = 60000;
constexpr DWORD kReceiveTimeoutMs = 30000;

class Session final : public Object {
  public:
    std::string agent;
    DWORD connectTimeoutMs = kConnectTimeoutMs;
    DWORD receiveTimeoutMs = kReceiveTimeoutMs;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    std::string bypass;
};

class UrlRequest final : public Object {
  public:
    long status = 0;
};

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasPrefix(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

std::size_t DiscardBody(char*, std::size_t, std::size_t, void*) {
    return 0;  // the headers are in: stop before any of the body is taken
}

// A time-out of the user's Internet settings (a DWORD of milliseconds, as WinINet reads the
// "ReceiveTimeout" value), or the default when the value is missing or 0.
DWORD TimeoutSetting(const wchar_t* name, DWORD fallback) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER,
                     L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", name,
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS ||
        value == 0) {
        return fallback;
    }
    return value;
}

// The receive time-out of one request: the time since the server last sent something, and
// the time since the connection was made.
struct ReceiveWatch {
    CURL* curl = nullptr;
    DWORD timeoutMs = 0;
    ULONGLONG lastMs = 0;
    bool connected = false;
    ULONGLONG connectedMs = 0;
};

std::size_t NoteHeader(char*, std::size_t size, std::size_t count, void* context) {
    static_cast<ReceiveWatch*>(context)->lastMs = GetTickCount64();
    return size * count;
}

int CheckReceive(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* watch = static_cast<ReceiveWatch*>(context);
    const ULONGLONG now = GetTickCount64();
    if (!watch->connected) {
        curl_off_t connectUs = 0;
        if (curl_easy_getinfo(watch->curl, CURLINFO_CONNECT_TIME_T, &connectUs) != CURLE_OK ||
            connectUs <= 0) {
            return 0;  // still connecting: the connect time-out rules
        }
        watch->connected = true;
        watch->lastMs = now;
        watch->connectedMs = now;
    }
    const bool idle = now - watch->lastMs > watch->timeoutMs;
    const bool overdue = now - watch->connectedMs > watch->timeoutMs;
    return idle || overdue ? 1 : 0;
}

DWORD ErrorFor(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK:  // only the receive time-outs stop a request
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        default:
            return ERROR_INTERNET_CONNECTION_ABORTED;
    }
}

}  // namespace

extern "C" HINTERNET WINAPI InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                                          LPCSTR lpszProxyBypass, DWORD) {
    if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
        dwAccessType != INTERNET_OPEN_TYPE_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwAccessType == INTERNET_OPEN_TYPE_PROXY && (lpszProxy == nullptr || *lpszProxy == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    InitCurl();
    auto session = std::make_shared<Session>();
    session->agent = lpszAgent != nullptr ? lpszAgent : "";
    session->accessType = dwAccessType;
    session->proxy = lpszProxy != nullptr ? lpszProxy : "";
    session->bypass = lpszProxyBypass != nullptr ? lpszProxyBypass : "";
    session->connectTimeoutMs = TimeoutSetting(L"ConnectTimeout", kConnectTimeoutMs);
    session->receiveTimeoutMs = TimeoutSetting(L"ReceiveTimeout", kReceiveTimeoutMs);
    return AddHandle(session);
}

extern "C" HINTERNET WINAPI InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl,
                                             LPCSTR lpszHeaders, DWORD dwHeadersLength,
                                             DWORD dwFlags, DWORD_PTR) {
    auto session = std::dynamic_pointer_cast<Session>(LookupHandle(hInternet));
    if (!session) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    if (lpszUrl == nullptr || *lpszUrl == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!HasPrefix(lpszUrl, "http://") && !HasPrefix(lpszUrl, "https://") &&
        !HasPrefix(lpszUrl, "ftp://")) {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return nullptr;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, lpszUrl);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A request that timed out during its name lookup returns at once: the lookup's thread is
    // left to finish on its own instead of being waited for.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(session->connectTimeoutMs));
    // The whole call, name lookup and redirections included, ends within both time-outs.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(session->connectTimeoutMs) +
                         static_cast<long>(session->receiveTimeoutMs));
    ReceiveWatch watch{c, session->receiveTimeoutMs, 0, false, 0};
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, NoteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CheckReceive);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
    if (!session->agent.empty()) {
        curl_easy_setopt(c, CURLOPT_USERAGENT, session->agent.c_str());
    }
    if (session->accessType == INTERNET_OPEN_TYPE_DIRECT) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else if (session->accessType == INTERNET_OPEN_TYPE_PROXY) {
        curl_easy_setopt(c, CURLOPT_PROXY, session->proxy.c_str());
        if (!session->bypass.empty()) {
            curl_easy_setopt(c, CURLOPT_NOPROXY, session->bypass.c_str());
        }
    } else {
        // The host's proxy settings, with the loopback machine always reached directly.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(grown);
        }
    };
    if (dwFlags & INTERNET_FLAG_RELOAD) {
        add_header("Cache-Control: no-cache");
        add_header("Pragma: no-cache");
    }
    if (lpszHeaders != nullptr) {
        const std::string extra = dwHeadersLength == static_cast<DWORD>(-1)
                                      ? std::string(lpszHeaders)
                                      : std::string(lpszHeaders, dwHeadersLength);
        std::size_t start = 0;
        while (start < extra.size()) {
            std::size_t end = extra.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                end = extra.size();
            }
            if (end > start) {
                add_header(extra.substr(start, end - start));
            }
            start = end + 1;
        }
    }
    if (headers) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Stopping at the body shows as a write error: the answer did arrive.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && status > 0)) {
        SetLastError(ErrorFor(code));
        return nullptr;
    }
    auto request = std::make_shared<UrlRequest>();
    request->status = status;
    return AddHandle(request);
}

extern "C" BOOL WINAPI InternetCloseHandle(HINTERNET hInternet) {
    auto object = LookupHandle(hInternet);
    if (!std::dynamic_pointer_cast<Session>(object) &&
        !std::dynamic_pointer_cast<UrlRequest>(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return RemoveHandle(hInternet) ? TRUE : FALSE;
}

extern "C" HRESULT WINAPI ObtainUserAgentString(DWORD, LPSTR pcszUAOut, DWORD* cbSize) {
    if (pcszUAOut == nullptr || cbSize == nullptr) {
        return E_INVALIDARG;
    }
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version)) {
        version.dwMajorVersion = 6;
        version.dwMinorVersion = 1;
    }
    char agent[128];
    const int length =
        std::snprintf(agent, sizeof agent, "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT %lu.%lu)",
                      static_cast<unsigned long>(version.dwMajorVersion),
                      static_cast<unsigned long>(version.dwMinorVersion));
    if (length <= 0 || static_cast<DWORD>(length) + 1 > *cbSize) {
        *cbSize = static_cast<DWORD>(length + 1);
        return E_OUTOFMEMORY;
    }
    std::memcpy(pcszUAOut, agent, static_cast<std::size_t>(length) + 1);
    *cbSize = static_cast<DWORD>(length + 1);
    return S_OK;
}
