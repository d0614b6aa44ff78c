// The data tree of the data component stand-in: nodes with named children and one value each.
// A tree is used on one thread at a time.
#include "data_tree.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace {

class DataNode final : public IZUDataNode {
  public:
    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IZUDataNode) {
            *object = static_cast<IZUDataNode*>(this);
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
    // IDispatch: the node is driven through its own methods only.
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

    STDMETHODIMP GetChild(BSTR name, VARIANT* child) override {
        if (child == nullptr) {
            return E_POINTER;
        }
        VariantInit(child);
        if (name == nullptr || name[0] == L'\0') {
            return E_INVALIDARG;
        }
        const std::wstring key(name, SysStringLen(name));
        for (auto& [childName, node] : m_children) {
            if (childName == key) {
                return Answer(node.get(), child);
            }
        }
        DataNode* node = new (std::nothrow) DataNode();
        if (node == nullptr) {
            return E_OUTOFMEMORY;
        }
        m_children.emplace_back(key, NodeRef(node));
        return Answer(node, child);
    }
    STDMETHODIMP PutInt(LONG value) override {
        m_type = kZUDataValueInt;
        m_int = value;
        m_text.clear();
        return S_OK;
    }
    STDMETHODIMP GetInt(LONG* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = m_type == kZUDataValueInt ? m_int : 0;
        return S_OK;
    }
    STDMETHODIMP PutString(BSTR text) override {
        m_type = kZUDataValueText;
        m_int = 0;
        m_text = text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
        return S_OK;
    }
    STDMETHODIMP GetString(BSTR* text) override {
        if (text == nullptr) {
            return E_POINTER;
        }
        *text = SysAllocStringLen(m_text.data(), static_cast<UINT>(m_text.size()));
        return *text != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetValueType(LONG* type) override {
        if (type == nullptr) {
            return E_POINTER;
        }
        *type = m_type;
        return S_OK;
    }
    STDMETHODIMP GetChildCount(LONG* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(m_children.size());
        return S_OK;
    }
    STDMETHODIMP GetChildAt(LONG index, BSTR* name, VARIANT* child) override {
        if (name == nullptr || child == nullptr) {
            return E_POINTER;
        }
        *name = nullptr;
        VariantInit(child);
        if (index < 0 || static_cast<std::size_t>(index) >= m_children.size()) {
            return E_INVALIDARG;
        }
        const auto& [childName, node] = m_children[static_cast<std::size_t>(index)];
        *name = SysAllocStringLen(childName.data(), static_cast<UINT>(childName.size()));
        if (*name == nullptr) {
            return E_OUTOFMEMORY;
        }
        return Answer(node.get(), child);
    }

  private:
    struct Releaser {
        void operator()(DataNode* node) const { node->Release(); }
    };
    using NodeRef = std::unique_ptr<DataNode, Releaser>;

    ~DataNode() = default;

    static HRESULT Answer(DataNode* node, VARIANT* child) {
        node->AddRef();
        child->vt = VT_DISPATCH;
        child->pdispVal = static_cast<IDispatch*>(node);
        return S_OK;
    }

    LONG m_references = 1;
    LONG m_type = kZUDataValueNone;
    LONG m_int = 0;
    std::wstring m_text;
    std::vector<std::pair<std::wstring, NodeRef>> m_children;
};

class TreeFactory final : public IClassFactory {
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
        DataNode* root = new (std::nothrow) DataNode();
        if (root == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = root->QueryInterface(riid, object);
        root->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  private:
    ~TreeFactory() = default;
    LONG m_references = 1;
};

}  // namespace

HRESULT GetDataTreeFactory(REFIID riid, void** object) {
    TreeFactory* factory = new (std::nothrow) TreeFactory();
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}
