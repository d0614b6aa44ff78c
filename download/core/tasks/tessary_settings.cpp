// The manager's settings and URL calls: product version and flags, ports, language, speed
// limits, partner and plug-in ids, the peer id, and parsing and making URLs.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_commands.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/text_utilities.h"
#include "platform/win32.h"
#include "utility/version_utility.h"

namespace download {

namespace {

// Any download limit equal to this sends a cancel command rather than a limit, yet it is still
// stored and reported back as the limit.
constexpr ULONG kAllOnes = 0xFFFFFFFFu;

// A new BSTR of `text` into `out`; E_OUTOFMEMORY when it cannot be allocated.
HRESULT ToBstr(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    // The length is passed explicitly, so the BSTR holds exactly text.size() characters, embedded
    // nulls included, and an empty text gives an empty BSTR rather than null.
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The out pointer of a text getter: not null and not already holding a string.
bool EmptyOut(BSTR* out) {
    return out != nullptr && *out == nullptr;
}

// The same rule for interface out pointers such as IUnknown**, so an object getter refuses a slot
// that already holds something.
template <class T>
bool EmptyOut(T** out) {
    return out != nullptr && *out == nullptr;
}

}  // namespace

STDMETHODIMP CTessary::GetNetworkSettingAndStatusHelper(IUnknown** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    // Even with a valid out pointer the answer is E_FAIL, and *out stays null.
    return E_FAIL;
}

STDMETHODIMP CTessary::GetStoragePath(BSTR* out) {
    // Unlike the other text getters, a slot that already holds a string is accepted here and
    // overwritten.
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // With no session open there is no storage path to report, so the call fails before touching
    // *out.
    if (!SessionOpen()) {
        return E_FAIL;
    }
    return ToBstr(storagePath_, out);
}

STDMETHODIMP CTessary::SetProductVersion(const wchar_t* version) {
    if (version == nullptr) {
        return E_INVALIDARG;
    }
    // An unchanged version sends nothing to the engine and fires no change event.
    if (productVersion_ == version) {
        return S_FALSE;
    }
    // The version is stored before the engine is told, so after a failed submit the new value is
    // still held and a repeat call returns S_FALSE, though no change event ever fired for it.
    productVersion_ = version;
    const HRESULT hr = SubmitEngineSetting(hub_, EngineVersionCommand::Create(version));
    if (FAILED(hr)) {
        return hr;
    }
    FirePropertyChanged(kPropertyProductVersion);
    return S_OK;
}

STDMETHODIMP CTessary::GetProductVersion(BSTR* out) {
    return EmptyOut(out) ? ToBstr(productVersion_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::SetProductFlag(ULONG flag) {
    // Here the flag is stored only after the engine accepts it, so a refused flag leaves the old
    // one in place.
    if (productFlag_ == flag) {
        return S_FALSE;
    }
    const HRESULT hr = SubmitEngineSetting(hub_, EngineProductFlagCommand::Create(flag));
    if (FAILED(hr)) {
        return hr;
    }
    productFlag_ = flag;
    FirePropertyChanged(kPropertyProductFlag);
    return S_OK;
}

STDMETHODIMP CTessary::GetProductFlag(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = productFlag_;
    return S_OK;
}

STDMETHODIMP CTessary::SetListenPort(USHORT first, USHORT second) {
    // The two ports are compared as a pair: a change in either one sends both to the engine.
    if (listenPorts_[0] == first && listenPorts_[1] == second) {
        return S_FALSE;
    }
    const HRESULT hr = SubmitEngineSetting(hub_, EngineListenPortCommand::Create(first, second));
    if (FAILED(hr)) {
        return hr;
    }
    listenPorts_[0] = first;
    listenPorts_[1] = second;
    FirePropertyChanged(kPropertyListenPort);
    return S_OK;
}

STDMETHODIMP CTessary::GetListenPort(USHORT* first, USHORT* second) {
    if (first == nullptr || second == nullptr) {
        return E_INVALIDARG;
    }
    *first = listenPorts_[0];
    *second = listenPorts_[1];
    return S_OK;
}

STDMETHODIMP CTessary::SetCurrentLanguage(const wchar_t* language) {
    if (language == nullptr) {
        return E_INVALIDARG;
    }
    if (currentLanguage_ == language) {
        return S_FALSE;
    }
    const HRESULT hr = SubmitEngineSetting(hub_, EngineLanguageCommand::Create(language));
    if (FAILED(hr)) {
        return hr;
    }
    currentLanguage_ = language;
    FirePropertyChanged(kPropertyCurrentLanguage);
    return S_OK;
}

STDMETHODIMP CTessary::GetCurrentLanguage(BSTR* out) {
    return EmptyOut(out) ? ToBstr(currentLanguage_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::SetUploadSpeedLimit(LONG a, LONG b) {
    if (uploadSpeedLimit_[0] == a && uploadSpeedLimit_[1] == b) {
        return S_FALSE;
    }
    // The signed limits reach the engine as unsigned values, so -1 is sent as 0xFFFFFFFF while the
    // getter still reports -1.
    const HRESULT hr =
        SubmitEngineSetting(hub_, EngineUploadLimitCommand::Create(static_cast<std::uint32_t>(a),
                                                                   static_cast<std::uint32_t>(b)));
    if (FAILED(hr)) {
        return hr;
    }
    uploadSpeedLimit_[0] = a;
    uploadSpeedLimit_[1] = b;
    FirePropertyChanged(kPropertyUploadSpeedLimit);
    return S_OK;
}

STDMETHODIMP CTessary::GetUploadSpeedLimit(LONG* a, LONG* b) {
    if (a == nullptr || b == nullptr) {
        return E_INVALIDARG;
    }
    *a = uploadSpeedLimit_[0];
    *b = uploadSpeedLimit_[1];
    return S_OK;
}

STDMETHODIMP CTessary::SetDownloadSpeedLimit(ULONG bytesPerSecond) {
    // There is no unchanged-value shortcut: the same limit is sent again and the change event
    // fires on every call. For example, 0xFFFFFFFF sends the cancel command and is stored as
    // 0xFFFFFFFF.
    const HRESULT hr =
        bytesPerSecond != kAllOnes
            ? SubmitEngineSetting(hub_, EngineSpeedLimitCommand::Create(bytesPerSecond))
            : SubmitEngineSetting(hub_, EngineCancelSpeedLimitCommand::Create());
    if (FAILED(hr)) {
        return hr;
    }
    downloadSpeedLimit_ = bytesPerSecond;
    FirePropertyChanged(kPropertyDownloadSpeedLimit);
    return S_OK;
}

STDMETHODIMP CTessary::GetDownloadSpeedLimit(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = downloadSpeedLimit_;
    return S_OK;
}

STDMETHODIMP CTessary::SetPartnerId(const wchar_t* id) {
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    // Kept only once the engine is told: a refused call changes nothing.
    const HRESULT hr = SubmitEngineSetting(
        hub_, EngineProductIdentifierCommand::Create(EngineProductIdentifierCommand::kPartnerId,
                                                     HostVersionText().c_str(), id));
    if (FAILED(hr)) {
        return hr;
    }
    partnerId_ = id;
    FirePropertyChanged(kPropertyPartnerId);
    return S_OK;
}

STDMETHODIMP CTessary::GetPartnerId(BSTR* out) {
    return EmptyOut(out) ? ToBstr(partnerId_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::SetPluginId(const wchar_t* id) {
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    // The same path as the partner id, except that no property-changed event fires once the new id
    // is kept.
    const HRESULT hr = SubmitEngineSetting(
        hub_, EngineProductIdentifierCommand::Create(EngineProductIdentifierCommand::kPluginId,
                                                     HostVersionText().c_str(), id));
    if (FAILED(hr)) {
        return hr;
    }
    pluginId_ = id;
    return S_OK;
}

STDMETHODIMP CTessary::GetPluginId(BSTR* out) {
    return EmptyOut(out) ? ToBstr(pluginId_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::GetPeerId(char* buffer) {
    if (buffer == nullptr) {
        return E_INVALIDARG;
    }
    // The caller's buffer is taken to hold 16 bytes, and the call answers S_OK without looking at
    // the size the engine writes back.
    std::uint32_t size = 16;
    EngineGetPeerId(buffer, &size);
    return S_OK;
}

STDMETHODIMP CTessary::GetGlobalDownloadSpeed(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = globalDownloadSpeed_;
    return S_OK;
}

STDMETHODIMP CTessary::GetStartedTaskLimit(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = startedTaskLimit_;
    return S_OK;
}

STDMETHODIMP CTessary::SetStartLastTernimatedDownloadingTask(BOOL flag) {
    // Any non-zero BOOL is kept as true.
    startLastTerminated_ = flag != FALSE;
    return S_OK;
}

// Links and URLs

STDMETHODIMP CTessary::IsGaldrenPrivateUrl(const wchar_t* url) {
    if (url == nullptr) {
        return E_INVALIDARG;
    }
    // S_OK means the URL is a private link and S_FALSE means it is not; neither is an error.
    return download::IsGaldrenPrivateUrl(url) ? S_OK : S_FALSE;
}

STDMETHODIMP CTessary::ParseGaldrenPrivateUrl(const wchar_t* url, BSTR* out) {
    if (url == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    std::wstring decoded;
    // A URL that will not decode is an ordinary S_FALSE answer with *out left null, not a failure.
    if (!DecodeGaldrenPrivateUrl(url, decoded)) {
        return S_FALSE;
    }
    return ToBstr(decoded, out);
}

STDMETHODIMP CTessary::CreateUrlInfoSetting(IUrlInfoSetting** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    CUrlInfo* info = nullptr;
    // A null source gives a fresh, empty setting. *out takes whatever Create produced, even on
    // failure, when info may still be null.
    const HRESULT hr = CUrlInfo::Create(nullptr, &info);
    *out = info;
    return hr;
}

STDMETHODIMP CTessary::ParseUrl(const wchar_t* url, IUrlInfo** out) {
    if (url == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    ferrowin::UrlRecord record{};
    UrlValue value;
    // The private-link target is parsed rather than the raw text, and either a parse error or a
    // record that cannot become a UrlValue gives E_FAIL.
    if (UrlParse(PrivateLinkTarget(url).c_str(), record) != 0 || !FromUrlRecord(record, value)) {
        return E_FAIL;
    }
    CUrlInfo* info = nullptr;
    const HRESULT hr = CUrlInfo::Create(&value, &info);
    *out = info;
    return hr;
}

STDMETHODIMP CTessary::MakeUrl(IUrlInfo* info, BSTR* out) {
    if (info == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    UrlValue value;
    HRESULT hr = ReadUrl(info, value);
    if (FAILED(hr)) {
        return hr;
    }
    ferrowin::UrlRecord record{};
    hr = ToUrlRecord(value, record);
    if (FAILED(hr)) {
        return hr;
    }
    // The first attempt uses MAX_PATH. UrlInfoToStr reports the length it needs through capacity,
    // so a failure that reports more room (say 512 after 260) earns one retry with that size. A
    // failure that asks for no more ends the loop, and the loop never makes more than two
    // attempts.
    std::uint32_t capacity = MAX_PATH;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::wstring buffer(capacity, L'\0');
        const std::uint32_t room = capacity;
        if (UrlInfoToStr(record, buffer.data(), capacity) == 0) {
            // The result is cut to the reported length, capped at the buffer size, so a reported
            // length larger than the buffer can never read past it.
            buffer.resize(std::min(capacity, room));
            return ToBstr(buffer, out);
        }
        if (capacity <= room) {
            break;
        }
    }
    return E_FAIL;
}

STDMETHODIMP CTessary::IsSchemaSupported(const wchar_t* url) {
    if (url == nullptr) {
        return E_INVALIDARG;
    }
    bool supported = false;
    // A non-zero return means the check itself failed, which is E_FAIL; otherwise S_OK or S_FALSE
    // says whether the scheme is supported.
    if (UrlIsSupportSchema(url, supported) != 0) {
        return E_FAIL;
    }
    return supported ? S_OK : S_FALSE;
}

STDMETHODIMP CTessary::ParseFileNameFromUrlPath(const wchar_t* url, BSTR* out) {
    if (url == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    const std::wstring target = PrivateLinkTarget(url);
    ferrowin::UrlRecord record{};
    // When the URL does not parse, or its path cannot be read from the record, the file name is
    // looked for in the whole target text instead.
    std::wstring examined = target;
    std::wstring path;
    // A record whose path length runs past its field counts as a failed parse.
    if (UrlParse(target.c_str(), record) == 0 && UrlRecordPath(record, path)) {
        examined = path;
    }
    std::wstring name(MAX_PATH, L'\0');
    std::uint32_t capacity = MAX_PATH;
    if (UrlParseFilename(examined.c_str(), name.data(), capacity) <= 0) {
        // A non-positive return means no name was found, so the answer becomes an empty string.
        capacity = 0;
    }
    name.resize(std::min<std::uint32_t>(capacity, MAX_PATH));
    ToBstr(name, out);
    // Past the argument check the call always answers S_OK, whether or not a name was found.
    return S_OK;
}

STDMETHODIMP CTessary::CreateProxyInfoSetting(IProxyInfoSetting** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    CProxyInfo* proxy = nullptr;
    // Like CreateUrlInfoSetting: a null source gives an empty proxy setting, and *out is set even
    // when Create fails.
    const HRESULT hr = CProxyInfo::Create(nullptr, &proxy);
    *out = proxy;
    return hr;
}

}  // namespace download
