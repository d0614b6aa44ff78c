// A task whose public slots all answer E_NOTIMPL: the base of fakes that stand in for tasks
// where only the manager's view of them matters.
#pragma once

#include "download/core/base/tessary_interfaces.h"

namespace download::testing {

// Every slot of IP2spTask returns E_NOTIMPL and ignores its arguments, so out-parameters such as
// the LONGLONG of GetId or the BSTR of GetName stay as the caller set them. Setters store nothing,
// so a later getter still fails. A fake derives from this class and overrides just the slots the
// manager calls; the class declares no QueryInterface, AddRef or Release.
class StubP2spTask : public IP2spTask {
  public:
    STDMETHODIMP GetId(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetType(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetStatus(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetUserRead(BOOL) override { return E_NOTIMPL; }
    // The Is... slots here and below give their answer only as an HRESULT, so with E_NOTIMPL a
    // test checking for S_OK or S_FALSE gets neither, while FAILED() treats it as an error.
    STDMETHODIMP IsUserRead() override { return E_NOTIMPL; }
    // Start, Stop, Commit and Restart change no state, so repeated calls all return the same
    // E_NOTIMPL.
    STDMETHODIMP Start() override { return E_NOTIMPL; }
    STDMETHODIMP Stop() override { return E_NOTIMPL; }
    STDMETHODIMP IsInRecycle() override { return E_NOTIMPL; }
    STDMETHODIMP RemoveToRecycle() override { return E_NOTIMPL; }
    STDMETHODIMP RecoverFromRecycle() override { return E_NOTIMPL; }
    STDMETHODIMP IsDestroyed() override { return E_NOTIMPL; }
    STDMETHODIMP IsBackground() override { return E_NOTIMPL; }
    STDMETHODIMP SetBackground(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetUrl(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetReferenceUrl(BSTR*) override { return E_NOTIMPL; }
    // GetCid and GetGcid write nothing into the caller's byte buffer, so its previous contents
    // remain.
    STDMETHODIMP GetCid(BYTE*) override { return E_NOTIMPL; }
    STDMETHODIMP GetGcid(BYTE*) override { return E_NOTIMPL; }
    // GetStatusDetail does not set the out pointer, so a caller that started it at nullptr still
    // holds nullptr.
    STDMETHODIMP GetStatusDetail(ITaskStatusDetail**) override { return E_NOTIMPL; }
    STDMETHODIMP Commit() override { return E_NOTIMPL; }
    STDMETHODIMP IsCommited() override { return E_NOTIMPL; }
    STDMETHODIMP GetSavePath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSavePath(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDescription(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDescription(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP IsContinuable() override { return E_NOTIMPL; }
    STDMETHODIMP GetCreationTime(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCompletionTime(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRemovingToRecycleTime(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Rename(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP Restart() override { return E_NOTIMPL; }
    STDMETHODIMP GetFailureErrorCode(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetUrlLevel(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOpenOnComplete(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetOpenOnComplete(ULONG*) override { return E_NOTIMPL; }
    // SetProxy neither reads nor keeps a reference to the IProxyInfo passed in, and GetProxy hands
    // none back.
    STDMETHODIMP SetProxy(ULONG, IProxyInfo*) override { return E_NOTIMPL; }
    STDMETHODIMP GetProxy(ULONG, IProxyInfo**) override { return E_NOTIMPL; }
    // SetUserData and GetUserData ignore the GUID and the key, and the VARIANT is never written,
    // so it stays as the caller left it.
    STDMETHODIMP SetUserData(REFGUID, const wchar_t*, const VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetUserData(REFGUID, const wchar_t*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCategory(ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP SetSpecialType(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetSpecialType(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetFileName(const wchar_t*, LONG, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP SetResourceUsageStrategy(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetResourceUsageStrategy(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetResourceReportStrategy(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetResourceReportStrategy(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetCookie(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCookie(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOriginResourceThreadCount(ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetOriginResourceThreadCount(ULONG*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetFileNameFixed(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsFileNameFixed() override { return E_NOTIMPL; }
    STDMETHODIMP SetRetryTime(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetRetryTime(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetJudgeDownloadFailIgnoreRecvByte(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetJudgeDownloadFailIgnoreRecvByte(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOriginRequestHeader(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetOriginRequestHeader(BSTR*) override { return E_NOTIMPL; }
    // ChangeUrl ignores both strings, so GetUrl still fails afterwards instead of returning the
    // new address.
    STDMETHODIMP ChangeUrl(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
};

}  // namespace download::testing
