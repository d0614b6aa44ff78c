// Proxy and URL value objects of the download manager, and the byte layouts they travel in:
// the stored proxy record of the task database (and the framed sequence of them that a
// task's Proxy column holds), the engine's 788-byte proxy record and the URL library's
// 2072-byte URL record. User-interface thread; the layouts are plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "download/core/base/tessary_interfaces.h"
#include "ferrowin.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace download {

// Conversion failures of the engine and URL records.
inline constexpr HRESULT kBadProxyType = static_cast<HRESULT>(0x84000001u);
inline constexpr HRESULT kServerTooLong = static_cast<HRESULT>(0x84000003u);
inline constexpr HRESULT kUserTooLong = static_cast<HRESULT>(0x84000004u);
inline constexpr HRESULT kPasswordTooLong = static_cast<HRESULT>(0x84000005u);
inline constexpr HRESULT kPathTooLong = static_cast<HRESULT>(0x84000008u);
inline constexpr HRESULT kHostTooLong = static_cast<HRESULT>(0x84000009u);
inline constexpr HRESULT kSchemaTooLong = static_cast<HRESULT>(0x8400000Au);

// The five fields of a proxy.
struct ProxyValue {
    std::uint32_t type = 0;
    std::uint16_t port = 0;
    std::wstring server;
    std::wstring user;
    std::wstring password;

    bool operator==(const ProxyValue& other) const = default;
};

// The engine's proxy record: texts in the ANSI code page, no terminator.
#pragma pack(push, 1)
struct EngineProxyRecord {
    std::uint32_t type;
    std::uint32_t server_length;
    char server[256];
    std::uint32_t port;
    std::uint32_t user_length;
    char user[256];
    std::uint32_t password_length;
    char password[256];
};
#pragma pack(pop)
static_assert(sizeof(EngineProxyRecord) == 788);

// The stored record: type, counted UTF-8 server, port, counted user and password; a record
// of type 0 is no bytes at all.
std::vector<std::uint8_t> EncodeStoredProxy(const ProxyValue& proxy);
// Reads one stored record from `bytes`: the bytes consumed, or 0 (proxy left as a default
// record) when a length does not fit what is left or there are no bytes.
std::size_t DecodeStoredProxy(const std::uint8_t* bytes, std::size_t length, ProxyValue& proxy);

// A task's proxy column: one frame per proxy slot, {u32 frame length with these 8 bytes, u32
// slot, stored record}. Frames that do not fit end the reading; frames of an empty record
// are skipped.
std::vector<std::uint8_t> EncodeProxyFrames(
    const std::vector<std::pair<std::uint32_t, ProxyValue>>& slots);
std::vector<std::pair<std::uint32_t, ProxyValue>> DecodeProxyFrames(const std::uint8_t* bytes,
                                                                    std::size_t length);

// The engine record of `proxy`: kBadProxyType, kServerTooLong, kUserTooLong or
// kPasswordTooLong when it does not fit.
HRESULT ToEngineProxyRecord(const ProxyValue& proxy, EngineProxyRecord& record);

// The value of a proxy interface; E_INVALIDARG for null.
HRESULT ReadProxy(IProxyInfo* proxy, ProxyValue& value);

class CProxyInfo final : public platform::com_object<IProxyInfoSetting> {
  public:
    // An empty record, or a copy of `value` whose type must be 0 to 3 (kBadProxyType).
    static HRESULT Create(const ProxyValue* value, CProxyInfo** out);

    const ProxyValue& Value() const { return value_; }
    void Assign(const ProxyValue& value) { value_ = value; }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP GetProxyType(ULONG* out) override;
    STDMETHODIMP GetServer(BSTR* out) override;
    STDMETHODIMP GetPort(USHORT* out) override;
    STDMETHODIMP GetUser(BSTR* out) override;
    STDMETHODIMP GetPassword(BSTR* out) override;
    STDMETHODIMP SetProxyType(ULONG type) override;
    STDMETHODIMP SetServer(const wchar_t* text) override;
    STDMETHODIMP SetPort(USHORT port) override;
    STDMETHODIMP SetUser(const wchar_t* text) override;
    STDMETHODIMP SetPassword(const wchar_t* text) override;

  private:
    CProxyInfo() = default;
    ProxyValue value_;
};

// The six fields of a URL.
struct UrlValue {
    std::wstring schema;
    std::wstring user;
    std::wstring password;
    std::wstring host;
    std::uint16_t port = 0;
    std::wstring path;
};

// The URL library's record of `url` (zeroed first): kPathTooLong, kHostTooLong,
// kPasswordTooLong, kSchemaTooLong or kUserTooLong, checked in that order.
HRESULT ToUrlRecord(const UrlValue& url, ferrowin::UrlRecord& record);
// The URL of a record; false when a length runs past its field.
bool FromUrlRecord(const ferrowin::UrlRecord& record, UrlValue& url);
// The path text of a record; false when its length runs past its field.
bool UrlRecordPath(const ferrowin::UrlRecord& record, std::wstring& path);

class CUrlInfo final : public platform::com_object<IUrlInfoSetting> {
  public:
    static HRESULT Create(const UrlValue* value, CUrlInfo** out);

    const UrlValue& Value() const { return value_; }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP GetSchema(BSTR* out) override;
    STDMETHODIMP GetUser(BSTR* out) override;
    STDMETHODIMP GetPassword(BSTR* out) override;
    STDMETHODIMP GetHostName(BSTR* out) override;
    STDMETHODIMP GetPort(USHORT* out) override;
    STDMETHODIMP GetPath(BSTR* out) override;
    STDMETHODIMP SetSchema(const wchar_t* text) override;
    STDMETHODIMP SetUser(const wchar_t* text) override;
    STDMETHODIMP SetPassword(const wchar_t* text) override;
    STDMETHODIMP SetHostName(const wchar_t* text) override;
    STDMETHODIMP SetPort(USHORT port) override;
    STDMETHODIMP SetPath(const wchar_t* text) override;

  private:
    CUrlInfo() = default;
    UrlValue value_;
};

// The value of a URL interface; E_INVALIDARG for null.
HRESULT ReadUrl(IUrlInfo* url, UrlValue& value);

}  // namespace download
