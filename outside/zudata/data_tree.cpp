// The data tree of the data component stand-in: nodes with named children and one value each.
// A tree is used on one thread at a time.
#include "data_tree.h"

#include <lua.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/class_factory.h"
#include "platform/dispatch_object.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

// Each node owns its children and items through reference-counted pointers, so a subtree lives as
// long as its parent or as a caller holds a reference to it. The value lives in m_type, m_int and
// m_text, plus the table additions below.
class DataNode final : public platform::dispatch_object<IZUDataTable, IZUDataLuaPush> {
  public:
    // The table interface extends the node interface: a node asked for is answered as it.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        // Both interfaces are answered by the same object, so a request for the node interface is
        // answered with the table interface that extends it.
        return dispatch_object::QueryInterface(riid == IID_IZUDataNode ? IID_IZUDataTable : riid,
                                               object);
    }

    STDMETHODIMP GetChild(BSTR name, VARIANT* child) override {
        if (child == nullptr) {
            return E_POINTER;
        }
        VariantInit(child);
        if (name == nullptr || name[0] == L'\0') {
            return E_INVALIDARG;
        }
        // The key's length comes from the BSTR's stored length rather than from the first NUL.
        const std::wstring key(name, SysStringLen(name));
        for (auto& [childName, node] : m_children) {
            if (childName == key) {
                return Answer(node.get(), child);
            }
        }
        // Allocation uses nothrow new, so a lack of memory returns E_OUTOFMEMORY instead of
        // throwing out of a COM method.
        DataNode* node = new (std::nothrow) DataNode();
        if (node == nullptr) {
            return E_OUTOFMEMORY;
        }
        m_children.emplace_back(key, NodeRef(node));
        return Answer(node, child);
    }
    // Both widths share m_int. PutInt64 also clears the text and the table additions.
    STDMETHODIMP PutInt(LONG value) override { return PutInt64(value); }
    STDMETHODIMP GetInt(LONG* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = 0;
        if (m_type != kZUDataValueInt) {
            return S_OK;
        }
        // Only values that fit 32 bits are given: an m_int of 3000000000 exceeds 2147483647, so
        // *value stays 0 and the call returns DISP_E_OVERFLOW.
        if (m_int < std::numeric_limits<LONG>::min() || m_int > std::numeric_limits<LONG>::max()) {
            return DISP_E_OVERFLOW;
        }
        *value = static_cast<LONG>(m_int);
        return S_OK;
    }
    STDMETHODIMP PutString(BSTR text) override {
        // Setting a text drops any integer and any bytes from PutStringBytes, so GetString and
        // Push see only this text.
        m_type = kZUDataValueText;
        m_int = 0;
        m_text = text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
        ClearTableValue();
        return S_OK;
    }
    STDMETHODIMP GetString(BSTR* text) override {
        if (text == nullptr) {
            return E_POINTER;
        }
        // Bytes stored by PutStringBytes take precedence, converted from UTF-8. A node holding an
        // integer has an empty m_text and so gives an empty string.
        const std::wstring value = m_hasBytes ? platform::Utf8ToWide(m_bytes) : m_text;
        *text = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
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
        // The index is checked for a negative value before the cast, so the unsigned comparison
        // cannot wrap.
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
    STDMETHODIMP PutInt64(LONGLONG value) override {
        m_type = kZUDataValueInt;
        m_int = value;
        m_text.clear();
        ClearTableValue();
        return S_OK;
    }
    STDMETHODIMP GetInt64(LONGLONG* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = m_type == kZUDataValueInt ? m_int : 0;
        return S_OK;
    }
    STDMETHODIMP SaveToString(BSTR* bytes) override {
        if (bytes == nullptr) {
            return E_POINTER;
        }
        *bytes = nullptr;
        std::string out;
        Save(out);
        *bytes = SysAllocStringByteLen(out.data(), static_cast<UINT>(out.size()));
        return *bytes != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP LoadFromString(const char* bytes, ULONG length) override {
        if (bytes == nullptr && length != 0) {
            return E_POINTER;
        }
        // A null pointer with length 0 is read as an empty input, which Load then refuses.
        std::string_view in(bytes != nullptr ? bytes : "", length);
        DataNode* loaded = new (std::nothrow) DataNode();
        if (loaded == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The string is parsed into a fresh node that hold releases on every return, so a failed
        // or partly read load leaves this node as it was. Bytes left over after the root also
        // count as damage.
        const NodeRef hold(loaded);
        if (!loaded->Load(in, 0) || !in.empty()) {
            return E_INVALIDARG;
        }
        // Only the value and the named children are replaced; items made by GetItem stay as they
        // were.
        ClearTableValue();
        m_type = loaded->m_type;
        m_int = loaded->m_int;
        // The swaps give this node the loaded value and children. The old ones pass to loaded and
        // are released with hold.
        m_text.swap(loaded->m_text);
        m_children.swap(loaded->m_children);
        return S_OK;
    }

    // IZUDataTable
    STDMETHODIMP GetItem(LONG index, VARIANT* item) override {
        if (item == nullptr) {
            return E_POINTER;
        }
        VariantInit(item);
        if (index < 0) {
            return E_INVALIDARG;
        }
        // Items are keyed by index, so indexes may be sparse, and a repeated index returns the
        // same node.
        const auto found = m_items.find(index);
        if (found != m_items.end()) {
            return Answer(found->second.get(), item);
        }
        DataNode* node = new (std::nothrow) DataNode();
        if (node == nullptr) {
            return E_OUTOFMEMORY;
        }
        m_items.emplace(index, NodeRef(node));
        return Answer(node, item);
    }
    STDMETHODIMP PutValue(VARIANT value) override {
        if (value.vt != VT_I4 && value.vt != VT_UI4) {
            return E_INVALIDARG;
        }
        // PutInt goes through PutInt64, which clears m_unsigned, so the flag must be set after it.
        // For VT_UI4, lVal shares storage with ulVal: 4000000000 is stored as -294967296, and Push
        // casts it back to 4000000000.
        PutInt(value.lVal);
        m_unsigned = value.vt == VT_UI4;
        return S_OK;
    }
    STDMETHODIMP PutStringBytes(const char* bytes, LONG length) override {
        if (length < 0 || (bytes == nullptr && length > 0)) {
            return E_INVALIDARG;
        }
        // PutString(nullptr) sets the text type and clears any earlier bytes before the new bytes
        // are stored and flagged.
        PutString(nullptr);
        m_bytes.assign(bytes != nullptr ? bytes : "", static_cast<std::size_t>(length));
        m_hasBytes = true;
        return S_OK;
    }

    // IZUDataLuaPush
    STDMETHODIMP_(void) PushToLua(lua_State* L) override {
        if (L == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return;
        }
        // Push leaves the stack as it was on failure, so the last-error value is the only sign of
        // it.
        SetLastError(Push(L) ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
    }

  private:
    // Saved form of a node: its value ("n"; "i" decimal ";"; "s" byte count ":" UTF-8 text),
    // then its child count, "{", each child as byte count ":" UTF-8 name and its node, "}".
    static constexpr int kMaxDepth = 100;

    // An example of the saved form: a node holding the integer 5 with one child "a" holding "hi"
    // saves as "i5;1{1:as2:hi0{}}".
    void Save(std::string& out) const {
        if (m_type == kZUDataValueInt) {
            out += 'i';
            out += std::to_string(m_int);
            out += ';';
        } else if (m_type == kZUDataValueText) {
            SaveText(m_text, 's', out);
        } else {
            out += 'n';
        }
        out += std::to_string(m_children.size());
        out += '{';
        for (const auto& [childName, node] : m_children) {
            SaveText(childName, '\0', out);
            node->Save(out);
        }
        out += '}';
    }
    static void SaveText(const std::wstring& text, char tag, std::string& out) {
        const std::string utf8 = platform::WideToUtf8(text);
        if (tag != '\0') {
            out += tag;
        }
        // The count is in UTF-8 bytes rather than wide characters, so ReadText can cut the name or
        // text exactly.
        out += std::to_string(utf8.size());
        out += ':';
        out += utf8;
    }
    // Reads a decimal number ending in `end`, bounded by what is left.
    template <class Number>
    static bool ReadNumber(std::string_view& in, char end, Number& value) {
        // A parse that overflows the target type, reads no digits, or is not followed directly by
        // `end` fails. For the unsigned counts, this also refuses a minus sign.
        const auto [next, error] = std::from_chars(in.data(), in.data() + in.size(), value);
        if (error != std::errc() || next == in.data() || next == in.data() + in.size() ||
            *next != end) {
            return false;
        }
        // The +1 drops the terminator as well.
        in.remove_prefix(static_cast<std::size_t>(next - in.data()) + 1);
        return true;
    }
    static bool ReadText(std::string_view& in, std::wstring& text) {
        std::size_t length = 0;
        // A length running past the input is refused before substr.
        if (!ReadNumber(in, ':', length) || length > in.size()) {
            return false;
        }
        text = platform::Utf8ToWide(in.substr(0, length));
        in.remove_prefix(length);
        return true;
    }
    // The root is read at depth 0, so nesting beyond kMaxDepth levels below it is refused instead
    // of recursing without bound.
    bool Load(std::string_view& in, int depth) {
        if (depth > kMaxDepth || in.empty()) {
            return false;
        }
        const char tag = in.front();
        in.remove_prefix(1);
        if (tag == 'i') {
            m_type = kZUDataValueInt;
            if (!ReadNumber(in, ';', m_int)) {
                return false;
            }
        } else if (tag == 's') {
            m_type = kZUDataValueText;
            if (!ReadText(in, m_text)) {
                return false;
            }
        } else if (tag != 'n') {
            return false;
        }
        std::size_t count = 0;
        // Each child takes at least five bytes ("0:n0{}" less its name), so a count beyond
        // what is left is damage, not a reason to reserve.
        if (!ReadNumber(in, '{', count) || count > in.size()) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::wstring childName;
            // Empty names are refused, as GetChild refuses them.
            if (!ReadText(in, childName) || childName.empty()) {
                return false;
            }
            DataNode* node = new (std::nothrow) DataNode();
            if (node == nullptr) {
                return false;
            }
            // The child is appended before it is loaded, so a failed load still leaves it owned by
            // m_children and released with the tree.
            m_children.emplace_back(std::move(childName), NodeRef(node));
            if (!node->Load(in, depth + 1)) {
                return false;
            }
        }
        if (in.empty() || in.front() != '}') {
            return false;
        }
        in.remove_prefix(1);
        return true;
    }

    using NodeRef = platform::com_ptr<DataNode>;

    ~DataNode() override = default;

    void ClearTableValue() {
        m_unsigned = false;
        m_hasBytes = false;
        m_bytes.clear();
    }

    // One value onto the stack; false (nothing left on the stack) when it cannot grow.
    bool Push(lua_State* L) const {
        // Three slots cover the table, a key and a value at this level. Each nested Push checks
        // again for its own level.
        if (lua_checkstack(L, 3) == 0) {
            return false;
        }
        // A node with children or items becomes a table and its own value is not pushed. A node
        // with no value falls through to an empty table.
        if (m_children.empty() && m_items.empty()) {
            if (m_type == kZUDataValueInt) {
                if (m_unsigned) {
                    // An unsigned value is cast back to 32 bits and pushed as a number, so
                    // 0xFFFFFFFF gives 4294967295 rather than -1.
                    lua_pushnumber(L, static_cast<lua_Number>(static_cast<ULONG>(m_int)));
                } else {
                    lua_pushinteger(L, m_int);
                }
                return true;
            }
            if (m_type == kZUDataValueText) {
                const std::string text = m_hasBytes ? m_bytes : platform::WideToUtf8(m_text);
                lua_pushlstring(L, text.data(), text.size());
                return true;
            }
        }
        lua_createtable(L, static_cast<int>(m_items.size()), static_cast<int>(m_children.size()));
        for (const auto& [index, node] : m_items) {
            // Item index 0 becomes Lua key 1. Sparse indexes leave gaps in the array.
            lua_pushnumber(L, static_cast<lua_Number>(index) + 1);
            if (!node->Push(L)) {
                // A failed child pushes nothing, so popping the key and this table restores the
                // stack to where it was on entry.
                lua_pop(L, 2);
                return false;
            }
            // rawset pops the key and value and skips metamethods, leaving the table on top for
            // the next pair.
            lua_rawset(L, -3);
        }
        for (const auto& [name, node] : m_children) {
            const std::string key = platform::WideToUtf8(name);
            lua_pushlstring(L, key.data(), key.size());
            if (!node->Push(L)) {
                lua_pop(L, 2);
                return false;
            }
            lua_rawset(L, -3);
        }
        return true;
    }

    // The AddRef gives the caller its own reference, which VariantClear or Release returns. The
    // cast is unambiguous because IZUDataLuaPush derives from IUnknown only.
    static HRESULT Answer(DataNode* node, VARIANT* child) {
        node->AddRef();
        child->vt = VT_DISPATCH;
        child->pdispVal = static_cast<IDispatch*>(node);
        return S_OK;
    }

    // m_type decides which of m_int and m_text holds the value; the other is kept at 0 or empty.
    LONG m_type = kZUDataValueNone;
    LONGLONG m_int = 0;
    std::wstring m_text;
    // The vector keeps creation order for GetChildAt and Save, and lookup by name is linear.
    std::vector<std::pair<std::wstring, NodeRef>> m_children;
    // Table additions: items by index, an unsigned integer value, a text kept as bytes.
    std::map<LONG, NodeRef> m_items;
    bool m_unsigned = false;
    bool m_hasBytes = false;
    std::string m_bytes;
};

}  // namespace

// Each instance made through this factory is a new, empty root node.
HRESULT GetDataTreeFactory(REFIID riid, void** object) {
    return platform::create_com_object<platform::class_factory<DataNode>>(riid, object);
}
