/*
 * Converts proxy and URL settings between value structs (ProxyValue, UrlValue), a little-endian
 * byte form for storage, the engine's fixed-size ANSI records, and reference-counted COM objects
 * (CProxyInfo, CUrlInfo) with getters and setters. A stored proxy is its type as four bytes, the
 * server, a two-byte port, the user and the password, each text a four-byte length and then its
 * UTF-8 bytes. Frames put a total length and a slot number before each stored proxy, so a reader
 * can step over a record it cannot read. Reading from a COM object calls the getters in turn and
 * stops at the first failure.
 */
#include "download/core/tasks/proxy_info.h"

#include <cstring>
#include <new>

#include "platform/utf.h"
#include "utility/text.h"

namespace download {

namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01, the order Reader::U32 reads
// back.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The prefix counts UTF-8 bytes, not wide characters: L"é" is one wchar_t but two bytes, so its
// prefix is 2.
void PutText(std::vector<std::uint8_t>& out, const std::wstring& text) {
    const std::string utf8 = platform::WideToUtf8(text);
    PutU32(out, static_cast<std::uint32_t>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
}

// Reads over `bytes` from `at`, never past `length`.
class Reader {
  public:
    // A null `bytes` is given only with a length of 0 (DecodeStoredProxy), so every read fails
    // before touching memory.
    Reader(const std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}

    bool U32(std::uint32_t& value) {
        // Compares what remains rather than at_ + 4 against length_; at_ never passes length_, so
        // the subtraction cannot wrap.
        if (length_ - at_ < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
        }
        at_ += 4;
        return true;
    }
    bool U16(std::uint16_t& value) {
        if (length_ - at_ < 2) {
            return false;
        }
        value = static_cast<std::uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
        at_ += 2;
        return true;
    }
    bool Text(std::wstring& text) {
        std::uint32_t size = 0;
        // A prefix of 10 with only 6 bytes left fails and leaves `text` as it was.
        if (!U32(size) || size > length_ - at_) {
            return false;
        }
        text = platform::Utf8ToWide(
            std::string_view(reinterpret_cast<const char*>(bytes_ + at_), size));
        at_ += size;
        return true;
    }
    // Bytes taken so far; DecodeStoredProxy returns this as the size of the record it read.
    std::size_t At() const { return at_; }

  private:
    const std::uint8_t* bytes_;
    std::size_t length_;
    std::size_t at_ = 0;
};

// `text` in the ANSI code page into a field of `room` bytes; false when it does not fit.
bool PutAnsi(const std::wstring& text, char* field, std::size_t room, std::uint32_t& length) {
    // No terminating zero is written; the length field carries the size. The caller has zeroed the
    // record, so bytes after a shorter text stay zero, while a text of exactly `room` bytes fills
    // the field with none. A double-byte code page can make more bytes than wide characters.
    std::string ansi;
    zu::text::utf16_to_ansi(text.data(), text.size(), ansi);
    if (ansi.size() > room) {
        return false;
    }
    std::memcpy(field, ansi.data(), ansi.size());
    length = static_cast<std::uint32_t>(ansi.size());
    return true;
}

// A length above the field's size marks the record as unreadable; a length equal to it reads the
// whole field.
bool GetAnsi(const char* field, std::size_t room, std::uint32_t length, std::wstring& text) {
    if (length > room) {
        return false;
    }
    zu::text::ansi_to_utf16(field, length, text);
    return true;
}

// A non-null *out is refused rather than overwritten. Empty text still yields a zero-length BSTR,
// not null, and the explicit length copies embedded zeros too.
HRESULT ToBstr(const std::wstring& text, BSTR* out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A null pointer leaves the field unchanged; an empty string clears it.
HRESULT StoreText(const wchar_t* text, std::wstring& field) {
    if (text == nullptr) {
        return E_INVALIDARG;
    }
    field = text;
    return S_OK;
}

// A BSTR read through a getter, owned while it is copied.
template <class Getter>
HRESULT ReadText(Getter getter, std::wstring& text) {
    // SysFreeString on null does nothing, so the free runs on every path; a successful getter that
    // hands back null leaves `text` as it was.
    BSTR value = nullptr;
    const HRESULT hr = getter(&value);
    if (SUCCEEDED(hr) && value != nullptr) {
        text.assign(value, SysStringLen(value));
    }
    SysFreeString(value);
    return hr;
}

}  // namespace

// Type 0 stands for no proxy and encodes to nothing, which EncodeProxyFrames skips. Example: type
// 1, server "h", port 80, empty user and password give 4+4+1+2+4+4 = 19 bytes.
std::vector<std::uint8_t> EncodeStoredProxy(const ProxyValue& proxy) {
    std::vector<std::uint8_t> out;
    if (proxy.type == 0) {
        return out;
    }
    PutU32(out, proxy.type);
    PutText(out, proxy.server);
    out.push_back(static_cast<std::uint8_t>(proxy.port));
    out.push_back(static_cast<std::uint8_t>(proxy.port >> 8));
    PutText(out, proxy.user);
    PutText(out, proxy.password);
    return out;
}

// Returns the bytes read, at least 18 on success (four lengths, type and port), or 0. On failure
// `proxy` is reset to its default, so a caller never sees half a record. Bytes after the record
// are ignored.
std::size_t DecodeStoredProxy(const std::uint8_t* bytes, std::size_t length, ProxyValue& proxy) {
    if (bytes == nullptr) {
        length = 0;
    }
    Reader reader(bytes, length);
    ProxyValue read;
    if (!reader.U32(read.type) || !reader.Text(read.server) || !reader.U16(read.port) ||
        !reader.Text(read.user) || !reader.Text(read.password)) {
        proxy = ProxyValue();
        return 0;
    }
    proxy = std::move(read);
    return reader.At();
}

// Each frame's length counts its 8-byte header: the 19-byte record above makes a frame of 27.
std::vector<std::uint8_t> EncodeProxyFrames(
    const std::vector<std::pair<std::uint32_t, ProxyValue>>& slots) {
    std::vector<std::uint8_t> out;
    for (const auto& [slot, proxy] : slots) {
        const std::vector<std::uint8_t> record = EncodeStoredProxy(proxy);
        if (record.empty()) {
            continue;
        }
        PutU32(out, static_cast<std::uint32_t>(record.size() + 8));
        PutU32(out, slot);
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

std::vector<std::pair<std::uint32_t, ProxyValue>> DecodeProxyFrames(const std::uint8_t* bytes,
                                                                    std::size_t length) {
    std::vector<std::pair<std::uint32_t, ProxyValue>> slots;
    if (bytes == nullptr) {
        return slots;
    }
    std::size_t at = 0;
    // Fewer than 8 bytes left cannot hold a header and are ignored.
    while (length - at >= 8) {
        Reader header(bytes + at, 8);
        std::uint32_t frame = 0;
        std::uint32_t kind = 0;
        header.U32(frame);
        header.U32(kind);
        // A length under 8 would not move past its own header (0 would loop forever), and one past
        // the end means cut-off data; either stops decoding and keeps the slots read so far.
        if (frame < 8 || frame > length - at) {
            break;
        }
        ProxyValue proxy;
        // A frame of exactly 8 bytes, or one whose record does not decode, is stepped over by its
        // length so later frames are still read.
        if (frame > 8 && DecodeStoredProxy(bytes + at + 8, frame - 8, proxy) != 0) {
            slots.emplace_back(kind, std::move(proxy));
        }
        at += frame;
    }
    return slots;
}

// Types 0 to 3 are accepted. On an error return the record holds the fields filled before the one
// that failed, the rest zero.
HRESULT ToEngineProxyRecord(const ProxyValue& proxy, EngineProxyRecord& record) {
    std::memset(&record, 0, sizeof(record));
    if (proxy.type > 3) {
        return kBadProxyType;
    }
    record.type = proxy.type;
    record.port = proxy.port;
    if (!PutAnsi(proxy.server, record.server, sizeof(record.server), record.server_length)) {
        return kServerTooLong;
    }
    if (!PutAnsi(proxy.user, record.user, sizeof(record.user), record.user_length)) {
        return kUserTooLong;
    }
    if (!PutAnsi(proxy.password, record.password, sizeof(record.password),
                 record.password_length)) {
        return kPasswordTooLong;
    }
    return S_OK;
}

// Type and port are written to `value` even when a later read fails; texts after a failing getter
// keep their previous contents. Success codes such as S_FALSE come back as S_OK.
HRESULT ReadProxy(IProxyInfo* proxy, ProxyValue& value) {
    if (proxy == nullptr) {
        return E_INVALIDARG;
    }
    ULONG type = 0;
    USHORT port = 0;
    HRESULT hr = proxy->GetProxyType(&type);
    if (SUCCEEDED(hr)) {
        hr = proxy->GetPort(&port);
    }
    if (SUCCEEDED(hr)) {
        hr = ReadText([&](BSTR* out) { return proxy->GetServer(out); }, value.server);
    }
    if (SUCCEEDED(hr)) {
        hr = ReadText([&](BSTR* out) { return proxy->GetUser(out); }, value.user);
    }
    if (SUCCEEDED(hr)) {
        hr = ReadText([&](BSTR* out) { return proxy->GetPassword(out); }, value.password);
    }
    value.type = type;
    value.port = port;
    return FAILED(hr) ? hr : S_OK;
}

// The object comes back with one reference, which the caller owns. A null `value` gives a default
// ProxyValue; a type above 3 is refused before anything is allocated.
HRESULT CProxyInfo::Create(const ProxyValue* value, CProxyInfo** out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (value != nullptr && value->type > 3) {
        return kBadProxyType;
    }
    auto* proxy = new (std::nothrow) CProxyInfo();
    if (proxy == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (value != nullptr) {
        proxy->value_ = *value;
    }
    proxy->AddRef();
    *out = proxy;
    return S_OK;
}

// All three accepted IIDs receive the same IProxyInfoSetting pointer with one reference added; any
// other IID gets null and E_NOINTERFACE.
STDMETHODIMP CProxyInfo::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IProxyInfo || riid == IID_IProxyInfoSetting) {
        *object = static_cast<IProxyInfoSetting*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP CProxyInfo::GetProxyType(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = value_.type;
    return S_OK;
}
STDMETHODIMP CProxyInfo::GetServer(BSTR* out) {
    return ToBstr(value_.server, out);
}
STDMETHODIMP CProxyInfo::GetPort(USHORT* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = value_.port;
    return S_OK;
}
STDMETHODIMP CProxyInfo::GetUser(BSTR* out) {
    return ToBstr(value_.user, out);
}
STDMETHODIMP CProxyInfo::GetPassword(BSTR* out) {
    return ToBstr(value_.password, out);
}
// Takes any type; a type above 3 is refused later by ToEngineProxyRecord.
STDMETHODIMP CProxyInfo::SetProxyType(ULONG type) {
    value_.type = type;
    return S_OK;
}
STDMETHODIMP CProxyInfo::SetServer(const wchar_t* text) {
    return StoreText(text, value_.server);
}
STDMETHODIMP CProxyInfo::SetPort(USHORT port) {
    value_.port = port;
    return S_OK;
}
STDMETHODIMP CProxyInfo::SetUser(const wchar_t* text) {
    return StoreText(text, value_.user);
}
STDMETHODIMP CProxyInfo::SetPassword(const wchar_t* text) {
    return StoreText(text, value_.password);
}

// Fields are checked in this order, so the first one too long decides the error returned; the port
// is set only when all fit.
HRESULT ToUrlRecord(const UrlValue& url, ferrowin::UrlRecord& record) {
    std::memset(&record, 0, sizeof(record));
    if (!PutAnsi(url.path, record.path, sizeof(record.path), record.path_length)) {
        return kPathTooLong;
    }
    if (!PutAnsi(url.host, record.host, sizeof(record.host), record.host_length)) {
        return kHostTooLong;
    }
    if (!PutAnsi(url.password, record.password, sizeof(record.password), record.password_length)) {
        return kPasswordTooLong;
    }
    if (!PutAnsi(url.schema, record.schema, sizeof(record.schema), record.schema_length)) {
        return kSchemaTooLong;
    }
    if (!PutAnsi(url.user, record.user, sizeof(record.user), record.user_length)) {
        return kUserTooLong;
    }
    record.port = url.port;
    return S_OK;
}

// Everything is read into a temporary first, so `url` is left untouched when any length is too
// large. The port is narrowed to 16 bits.
bool FromUrlRecord(const ferrowin::UrlRecord& record, UrlValue& url) {
    UrlValue read;
    if (!GetAnsi(record.schema, sizeof(record.schema), record.schema_length, read.schema) ||
        !GetAnsi(record.user, sizeof(record.user), record.user_length, read.user) ||
        !GetAnsi(record.password, sizeof(record.password), record.password_length, read.password) ||
        !GetAnsi(record.host, sizeof(record.host), record.host_length, read.host) ||
        !GetAnsi(record.path, sizeof(record.path), record.path_length, read.path)) {
        return false;
    }
    read.port = static_cast<std::uint16_t>(record.port);
    url = std::move(read);
    return true;
}

// Reads the path alone; on failure `path` is unchanged.
bool UrlRecordPath(const ferrowin::UrlRecord& record, std::wstring& path) {
    return GetAnsi(record.path, sizeof(record.path), record.path_length, path);
}

// The port is read first and stored even when it fails; each later getter runs only while hr is
// still a success.
HRESULT ReadUrl(IUrlInfo* url, UrlValue& value) {
    if (url == nullptr) {
        return E_INVALIDARG;
    }
    USHORT port = 0;
    HRESULT hr = url->GetPort(&port);
    value.port = port;
    const auto read = [&](auto getter, std::wstring& text) {
        if (SUCCEEDED(hr)) {
            hr = ReadText(getter, text);
        }
    };
    read([&](BSTR* out) { return url->GetSchema(out); }, value.schema);
    read([&](BSTR* out) { return url->GetUser(out); }, value.user);
    read([&](BSTR* out) { return url->GetPassword(out); }, value.password);
    read([&](BSTR* out) { return url->GetHostName(out); }, value.host);
    read([&](BSTR* out) { return url->GetPath(out); }, value.path);
    return FAILED(hr) ? hr : S_OK;
}

// Unlike CProxyInfo::Create, no field is checked; any value is taken as it is.
HRESULT CUrlInfo::Create(const UrlValue* value, CUrlInfo** out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    auto* url = new (std::nothrow) CUrlInfo();
    if (url == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (value != nullptr) {
        url->value_ = *value;
    }
    url->AddRef();
    *out = url;
    return S_OK;
}

STDMETHODIMP CUrlInfo::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IUrlInfo || riid == IID_IUrlInfoSetting) {
        *object = static_cast<IUrlInfoSetting*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP CUrlInfo::GetSchema(BSTR* out) {
    return ToBstr(value_.schema, out);
}
STDMETHODIMP CUrlInfo::GetUser(BSTR* out) {
    return ToBstr(value_.user, out);
}
STDMETHODIMP CUrlInfo::GetPassword(BSTR* out) {
    return ToBstr(value_.password, out);
}
STDMETHODIMP CUrlInfo::GetHostName(BSTR* out) {
    return ToBstr(value_.host, out);
}
STDMETHODIMP CUrlInfo::GetPort(USHORT* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = value_.port;
    return S_OK;
}
STDMETHODIMP CUrlInfo::GetPath(BSTR* out) {
    return ToBstr(value_.path, out);
}
STDMETHODIMP CUrlInfo::SetSchema(const wchar_t* text) {
    return StoreText(text, value_.schema);
}
STDMETHODIMP CUrlInfo::SetUser(const wchar_t* text) {
    return StoreText(text, value_.user);
}
STDMETHODIMP CUrlInfo::SetPassword(const wchar_t* text) {
    return StoreText(text, value_.password);
}
STDMETHODIMP CUrlInfo::SetHostName(const wchar_t* text) {
    return StoreText(text, value_.host);
}
STDMETHODIMP CUrlInfo::SetPort(USHORT port) {
    value_.port = port;
    return S_OK;
}
STDMETHODIMP CUrlInfo::SetPath(const wchar_t* text) {
    return StoreText(text, value_.path);
}

}  // namespace download
