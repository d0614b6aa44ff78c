// Test support: an ISoftwareMgr whose methods do nothing (E_NOTIMPL), for stand-ins that
// only count references.
#pragma once

#include "softmgr/software_mgr_interface.h"

class SoftwareMgrStub : public ISoftwareMgr {
  public:
    // A load or query method takes an `IUnknown` and a `DWORD` for its answer. The stub neither
    // keeps nor calls that `IUnknown`, so no answer ever arrives.
    STDMETHODIMP LoadAllSoftwareCategory(IUnknown*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP InsertSoftware(LONG, BSTR, LONG, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP LoadMustInstallCategory(IUnknown*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP LoadMustInstallSoftwareByCategoryID(LONG, LONG, IUnknown*, DWORD) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP LoadSoftwareByCategoryId(LONG, LONG, LONG, IUnknown*, DWORD) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP SearchSoftware(BSTR, LONG, IUnknown*, DWORD) override { return E_NOTIMPL; }
    // The methods without arguments also return `E_NOTIMPL` and start no work.
    STDMETHODIMP LoadSoftwareExpBySoftverId() override { return E_NOTIMPL; }
    STDMETHODIMP LoadDBVersion(IUnknown*, DWORD) override { return E_NOTIMPL; }
    // The update methods ignore their text and numbers and change nothing.
    STDMETHODIMP UpdateDB(BSTR, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateSoftewareFrequent(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateSoftwareExpression(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateSoftwareVersion(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateSoftwareVerExpression(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateSoftwareCagtegory(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateMustInstallCategory(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateMustInstallCategorySoftware(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP LoadSoftwareExp() override { return E_NOTIMPL; }
    STDMETHODIMP LoadSoftwareVerExp() override { return E_NOTIMPL; }
    STDMETHODIMP LoadSoftverIdToSoftwareId() override { return E_NOTIMPL; }
    // `UpdateDBVersion` stores nothing, so a caller that later reads the version learns nothing
    // from this stub.
    STDMETHODIMP UpdateDBVersion(LONG, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP LoadCategorySoftwareNum(IUnknown*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP QuerySoftwareUpdate(LONG, IUnknown*, DWORD) override { return E_NOTIMPL; }
    // The software-info queries return `E_NOTIMPL` without looking at the id they are given, so
    // zero or negative ids behave the same as real ones.
    STDMETHODIMP QuerySoftwareInfoBySoftVerId(LONG, IUnknown*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP QuerySoftwareInfoBySoftwareId(LONG, LONG, IUnknown*, DWORD) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP CheckSoftwareInstalledBySoftverID(LONG, IUnknown*, DWORD) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP CheckSoftwareInstalledBySoftwareID(LONG, IUnknown*, DWORD) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP QuerySoftverIdByPreSoftverID(LONG, IUnknown*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP QuerySoftwareMark(LONG, LONG, IUnknown*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP QuerySoftwareTopVersion(LONG, IUnknown*, DWORD) override { return E_NOTIMPL; }
    // The search and suggest methods ignore the `BSTR`, so a null or empty text gives the same
    // result.
    STDMETHODIMP QuerySearchSuggest(BSTR, IUnknown*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP QuerySoftwareIDsBySoftwareName(BSTR, IUnknown*, DWORD) override {
        return E_NOTIMPL;
    }
};
