// The running figures of a task for the user interface: sizes, speeds, periods, resource
// counts and received flags. The task binds it once and writes it; each write tells whether
// the value changed. The detail does not hold its task: the task unbinds it when destroyed.
// User-interface thread.
#pragma once

#include <cstdint>

#include "download/core/base/tessary_interfaces.h"
#include "platform/com_object.h"

namespace download {

// The detail asked for its task after the task went away.
inline constexpr HRESULT kDetailNotBound = static_cast<HRESULT>(0x84000017u);

// Each figure is a plain field that starts at zero. The setters go through Change, and the getters
// copy a field out through Out. The four yes/no facts share one bit word, flags_, and are read
// through Is.
class CP2spTaskStatusDetail final : public platform::com_object<IP2spTaskStatusDetail> {
  public:
    // The values are distinct bits, so any mix of them fits in flags_ at once.
    enum Flag : std::uint32_t {
        kOriginUsed = 1,
        kOriginSupportsRange = 2,
        kCidReceived = 4,
        kGcidReceived = 8,
    };

    static CP2spTaskStatusDetail* Create();  // one reference; null when out of memory

    // The owning task (not held); null unbinds.
    void Bind(ITask* task) { task_ = task; }

    bool SetReceiveSize(std::uint64_t value, bool force);
    bool SetSendSize(std::uint64_t value);
    bool SetTotalReceiveValidSize(std::uint64_t value, bool force);
    // 0 is ignored.
    bool SetTotalSendSize(std::uint64_t value);
    bool SetResourceSize(std::uint64_t value);
    bool SetDownloadingPeriod(std::uint64_t value);
    bool SetRemainderPeriod(std::uint64_t value);
    bool SetDownloadSpeed(std::uint32_t value);
    bool SetUploadSpeed(std::uint32_t value);
    bool SetFileCreated(bool value);
    bool SetFlag(Flag flag, bool value);
    bool SetUsingResourceCount(std::uint32_t value);
    bool SetAdditionalResourceCount(std::uint32_t value);
    bool SetTotalResourceCount(std::uint32_t value);
    bool SetServerResourceCount(std::uint32_t value);

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP GetTask(ITask** out) override;
    STDMETHODIMP GetReceiveSize(ULONGLONG* out) override { return Out(out, receiveSize_); }
    STDMETHODIMP GetSendSize(ULONGLONG* out) override { return Out(out, sendSize_); }
    STDMETHODIMP GetTotalReceiveValidSize(ULONGLONG* out) override {
        return Out(out, validReceiveSize_);
    }
    STDMETHODIMP GetTotalSendSize(ULONGLONG* out) override { return Out(out, totalSendSize_); }
    STDMETHODIMP GetDownloadSpeed(ULONG* out) override { return Out(out, downloadSpeed_); }
    STDMETHODIMP GetUploadSpeed(ULONG* out) override { return Out(out, uploadSpeed_); }
    STDMETHODIMP GetResourceSize(ULONGLONG* out) override { return Out(out, resourceSize_); }
    // 1 for a created file, 0 for none.
    STDMETHODIMP IsFileCreated() override { return fileCreated_ ? 1 : 0; }
    STDMETHODIMP GetDownloadingPeriod(ULONGLONG* out) override {
        return Out(out, downloadingPeriod_);
    }
    STDMETHODIMP GetRemainderPeriod(ULONGLONG* out) override { return Out(out, remainderPeriod_); }
    STDMETHODIMP IsOriginResourceUsed() override { return Is(kOriginUsed); }
    STDMETHODIMP IsOriginResourceSupportRange() override { return Is(kOriginSupportsRange); }
    STDMETHODIMP GetUsingResourceCount(ULONG* out) override { return Out(out, usingCount_); }
    STDMETHODIMP GetAdditionalResourceCount(ULONG* out) override {
        return Out(out, additionalCount_);
    }
    STDMETHODIMP GetTotalResourceCount(ULONG* out) override { return Out(out, totalCount_); }
    STDMETHODIMP GetServerResourceCount(ULONG* out) override { return Out(out, serverCount_); }
    STDMETHODIMP IsCidReceived() override { return Is(kCidReceived); }
    STDMETHODIMP IsGcidReceived() override { return Is(kGcidReceived); }

  private:
    CP2spTaskStatusDetail() = default;
    // Out checks the pointer before writing, so a null `out` returns E_INVALIDARG and nothing is
    // written. The cast matches the field to the caller's type, for example a std::uint32_t speed
    // copied into a ULONG.
    template <class T, class V>
    static HRESULT Out(T* out, V value) {
        if (out == nullptr) {
            return E_INVALIDARG;
        }
        *out = static_cast<T>(value);
        return S_OK;
    }
    // This tests the given bits against flags_. For example, with flags_ = 6 (kOriginSupportsRange
    // | kCidReceived), Is(kCidReceived) gives 6 & 4 = 4, so S_OK; Is(kOriginUsed) gives 6 & 1 = 0,
    // so S_FALSE. If a mix of bits is passed, S_OK comes back when any one of them is set.
    HRESULT Is(Flag flag) const { return (flags_ & flag) != 0 ? S_OK : S_FALSE; }
    template <class T>
    static bool Change(T& field, T value) {
        if (field == value) {
            return false;
        }
        field = value;
        return true;
    }

    // This is a raw pointer that holds no reference. It is null until Bind is called, and null
    // again once the task unbinds.
    ITask* task_ = nullptr;
    std::uint64_t receiveSize_ = 0;
    std::uint64_t sendSize_ = 0;
    std::uint64_t validReceiveSize_ = 0;
    std::uint64_t totalSendSize_ = 0;
    std::uint64_t resourceSize_ = 0;
    std::uint64_t downloadingPeriod_ = 0;
    std::uint64_t remainderPeriod_ = 0;
    // Speeds are kept in 32 bits, unlike the 64-bit sizes and periods above them.
    std::uint32_t downloadSpeed_ = 0;
    std::uint32_t uploadSpeed_ = 0;
    // This is a separate bool, not a bit of flags_. IsFileCreated returns its value directly as 1
    // or 0, not S_OK or S_FALSE.
    bool fileCreated_ = false;
    // This holds a mix of Flag bits. At zero, every Is* getter answers S_FALSE.
    std::uint32_t flags_ = 0;
    // The four resource counts are kept independently; nothing here checks that they add up, for
    // example that using is at most total.
    std::uint32_t usingCount_ = 0;
    std::uint32_t additionalCount_ = 0;
    std::uint32_t totalCount_ = 0;
    std::uint32_t serverCount_ = 0;
};

}  // namespace download
