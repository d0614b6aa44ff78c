// Stand-in of the statistics component: nothing is sent; each commit appends the object's
// texts and every valued node of the data tree ("path = value") to "zu_stat_client.log" in the
// temporary folder.
#include "zustatclient.h"

#include <cstdio>
#include <new>
#include <string>

#include "platform/com_ptr.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "zudata.h"

namespace {

// Trees deeper than this are cut off in the log.
constexpr int kMaxDepth = 64;

std::string Utf8(const std::wstring& text) {
    return platform::WideToUtf8(text);
}

std::wstring TextOf(BSTR text) {
    return text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

struct BstrHolder {
    BSTR text = nullptr;
    ~BstrHolder() { SysFreeString(text); }
};

struct VariantHolder {
    VARIANT value;
    VariantHolder() { VariantInit(&value); }
    ~VariantHolder() { VariantClear(&value); }
};

void AppendLog(const std::string& text) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"zu_stat_client.log";
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

void WriteNode(IZUDataNode* node, const std::string& path, int depth, std::string& out) {
    LONG type = kZUDataValueNone;
    node->GetValueType(&type);
    if (type == kZUDataValueInt) {
        LONG value = 0;
        node->GetInt(&value);
        out += path + " = " + std::to_string(value) + "\n";
    } else if (type == kZUDataValueText) {
        BstrHolder text;
        node->GetString(&text.text);
        out += path + " = \"" + Utf8(TextOf(text.text)) + "\"\n";
    }
    if (depth >= kMaxDepth) {
        return;
    }
    LONG count = 0;
    node->GetChildCount(&count);
    for (LONG i = 0; i < count; ++i) {
        BstrHolder name;
        VariantHolder child;
        if (FAILED(node->GetChildAt(i, &name.text, &child.value)) ||
            child.value.vt != VT_DISPATCH || child.value.pdispVal == nullptr) {
            continue;
        }
        platform::com_ptr<IZUDataNode> childNode;
        if (FAILED(child.value.pdispVal->QueryInterface(IID_IZUDataNode, childNode.put_void()))) {
            continue;
        }
        const std::string childPath =
            path.empty() ? Utf8(TextOf(name.text)) : path + "\\" + Utf8(TextOf(name.text));
        WriteNode(childNode.get(), childPath, depth + 1, out);
    }
}

class StatReport final : public IZUStatReport {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IZUStatReport) {
            *object = static_cast<IZUStatReport*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG count = InterlockedDecrement(&m_references);
        if (count == 0) {
            delete this;
        }
        return static_cast<ULONG>(count);
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) {
            *count = 0;
        }
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

    STDMETHODIMP Setup(BSTR productId, BSTR version, BSTR module, BSTR channel) override {
        if (m_setUp) {
            return E_UNEXPECTED;
        }
        if (productId == nullptr || version == nullptr || module == nullptr || channel == nullptr) {
            return E_INVALIDARG;
        }
        m_heading = Utf8(TextOf(productId)) + " " + Utf8(TextOf(version)) + " " +
                    Utf8(TextOf(module)) + " " + Utf8(TextOf(channel));
        m_setUp = true;
        AppendLog("setup " + m_heading + "\n");
        return S_OK;
    }
    STDMETHODIMP Commit(IDispatch* data) override {
        if (!m_setUp) {
            return E_UNEXPECTED;
        }
        platform::com_ptr<IZUDataNode> root;
        if (data == nullptr || FAILED(data->QueryInterface(IID_IZUDataNode, root.put_void()))) {
            return E_INVALIDARG;
        }
        std::string text = "commit " + m_heading + "\n";
        WriteNode(root.get(), std::string(), 0, text);
        AppendLog(text);
        return S_OK;
    }

  private:
    ~StatReport() = default;
    LONG m_references = 1;
    bool m_setUp = false;
    std::string m_heading;
};

class StatFactory final : public IClassFactory {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG count = InterlockedDecrement(&m_references);
        if (count == 0) {
            delete this;
        }
        return static_cast<ULONG>(count);
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        StatReport* report = new (std::nothrow) StatReport();
        if (report == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = report->QueryInterface(riid, object);
        report->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  private:
    ~StatFactory() = default;
    LONG m_references = 1;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (clsid != CLSID_ZUStatReport) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    StatFactory* factory = new (std::nothrow) StatFactory();
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return S_OK;
}
