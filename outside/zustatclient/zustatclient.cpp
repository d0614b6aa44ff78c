// Stand-in of the statistics component: nothing is sent; each commit appends the object's
// texts and every valued node of the data tree ("path = value") to "zu_stat_client.log" in the
// temporary folder.
#include "zustatclient.h"

#include <cstdio>
#include <string>

#include "platform/class_factory.h"
#include "platform/com_ptr.h"
#include "platform/dispatch_object.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "zudata.h"

namespace {

// Trees deeper than this are cut off in the log.
constexpr int kMaxDepth = 64;

// Converts a wide text to UTF-8, the encoding in which every text reaches the log.
std::string Utf8(const std::wstring& text) {
    return platform::WideToUtf8(text);
}

// A null BSTR gives an empty text. Otherwise the length comes from SysStringLen rather than a
// terminator, so a text with embedded nulls is kept whole.
std::wstring TextOf(BSTR text) {
    return text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Owns a BSTR filled through an out-parameter and frees it at scope exit. In WriteNode this also
// covers the iterations that end early with continue.
struct BstrHolder {
    BSTR text = nullptr;
    ~BstrHolder() { SysFreeString(text); }
};

// Owns a VARIANT filled by GetChildAt. Clearing it at scope exit gives back the child's dispatch
// reference before the loop moves on to the next child.
struct VariantHolder {
    VARIANT value;
    VariantHolder() { VariantInit(&value); }
    ~VariantHolder() { VariantClear(&value); }
};

// Opens the log in append mode, writes the whole text in one call and closes the file again, once
// for each Setup and each Commit. When the file cannot be opened, the text is dropped and no error
// reaches the caller.
void AppendLog(const std::string& text) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"zu_stat_client.log";
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

// Depth-first walk. It writes the node's own value line first, then visits its children in index
// order, joining names with a backslash. For example, a root with child "a", whose child "b" holds
// the integer 5, gives the line "a\b = 5". The root itself has an empty path and no value line
// unless it holds a value.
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
    // A node at depth 64 still has its own value written, but none of its children are visited.
    if (depth >= kMaxDepth) {
        return;
    }
    LONG count = 0;
    node->GetChildCount(&count);
    for (LONG i = 0; i < count; ++i) {
        BstrHolder name;
        VariantHolder child;
        // A child that cannot be read, is not a dispatch object or is null is skipped quietly. Its
        // siblings are still written.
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

class StatReport final : public platform::dispatch_object<IZUStatReport> {
  public:
    STDMETHODIMP Setup(BSTR productId, BSTR version, BSTR module, BSTR channel) override {
        // The repeat check comes before the argument check, so a second call with null texts still
        // answers E_UNEXPECTED.
        if (setUp_) {
            return E_UNEXPECTED;
        }
        if (productId == nullptr || version == nullptr || module == nullptr || channel == nullptr) {
            return E_INVALIDARG;
        }
        // The four texts joined by single spaces. This heading opens the setup line and every
        // later commit block.
        heading_ = Utf8(TextOf(productId)) + " " + Utf8(TextOf(version)) + " " +
                   Utf8(TextOf(module)) + " " + Utf8(TextOf(channel));
        setUp_ = true;
        AppendLog("setup " + heading_ + "\n");
        return S_OK;
    }
    STDMETHODIMP Commit(IDispatch* data) override {
        if (!setUp_) {
            return E_UNEXPECTED;
        }
        platform::com_ptr<IZUDataNode> root;
        // The root must answer IZUDataNode. Any other dispatch object is refused before anything
        // is written.
        if (data == nullptr || FAILED(data->QueryInterface(IID_IZUDataNode, root.put_void()))) {
            return E_INVALIDARG;
        }
        std::string text = "commit " + heading_ + "\n";
        // The whole tree is gathered into one string first and then appended to the log in a
        // single write.
        WriteNode(root.get(), std::string(), 0, text);
        AppendLog(text);
        return S_OK;
    }

  private:
    ~StatReport() override = default;
    bool setUp_ = false;
    std::string heading_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // Only this one class id is served. The output was already cleared, so the caller sees null on
    // every failure.
    if (clsid != CLSID_ZUStatReport) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return platform::create_com_object<platform::class_factory<StatReport>>(riid, object);
}

// The module keeps no lock count (its factory uses the default no_module_lock), so unloading is
// always allowed.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return S_OK;
}
