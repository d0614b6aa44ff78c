// Stand-in of the data component: its class factory offers the XML object, which maps XML
// documents to Lua tables and back (README.md gives the mapping). External entities are never
// read: the parser does not load document type definitions.
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data_tree.h"
#include "platform/class_factory.h"
#include "platform/dispatch_object.h"
#include "platform/win32.h"
#include "zudata.h"

namespace {

// Tables nested deeper than this (a table that holds itself, say) are refused.
constexpr int kMaxDepth = 100;

const char kRoot[] = "table";
const char kItem[] = "item";

std::string NumberText(lua_Number value) {
    char text[64];
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.17g", value);
    }
    return text;
}

struct Entry {
    bool numberKey;
    lua_Number number;
    std::string text;
};

class XmlObject final : public platform::dispatch_object<IZUDataXml> {
  public:
    // IZUDataXml
    STDMETHODIMP SetEncoding(LONG encoding) override {
        return encoding == kZUDataEncodingUtf8 ? S_OK : E_INVALIDARG;
    }
    STDMETHODIMP SetOutputOptions(LONG reserveBytes, BOOL indent) override {
        m_reserve = reserveBytes > 0 ? static_cast<std::size_t>(reserveBytes) : 0;
        m_indent = indent != FALSE;
        return S_OK;
    }
    STDMETHODIMP LoadBytes(const BYTE* data, ULONG length) override {
        m_loaded = false;
        m_document.reset();
        if (data == nullptr || length == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return E_INVALIDARG;
        }
        const pugi::xml_parse_result parsed = m_document.load_buffer(
            data, length,
            (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_doctype,
            pugi::encoding_utf8);
        if (!parsed || !m_document.document_element()) {
            m_document.reset();
            SetLastError(ERROR_INVALID_DATA);
            return E_FAIL;
        }
        m_loaded = true;
        SetLastError(ERROR_SUCCESS);
        return S_OK;
    }
    STDMETHODIMP_(void) PushTable(lua_State* L) override {
        if (L == nullptr || !m_loaded) {
            SetLastError(ERROR_INVALID_DATA);
            return;
        }
        const int top = lua_gettop(L);
        if (!PushElement(L, m_document.document_element(), 0)) {
            lua_settop(L, top);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return;
        }
        SetLastError(ERROR_SUCCESS);
    }
    STDMETHODIMP BuildFromTable(lua_State* L, int index) override {
        m_built = false;
        m_document.reset();
        m_loaded = false;
        if (L == nullptr || !lua_istable(L, index)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return E_INVALIDARG;
        }
        const int absolute = index > 0 ? index : lua_gettop(L) + index + 1;
        const int top = lua_gettop(L);
        pugi::xml_node declaration = m_document.append_child(pugi::node_declaration);
        declaration.append_attribute("version") = "1.0";
        declaration.append_attribute("encoding") = "UTF-8";
        const bool ok = WriteTable(L, absolute, m_document.append_child(kRoot), 0);
        lua_settop(L, top);
        if (!ok) {
            m_document.reset();
            SetLastError(ERROR_INVALID_DATA);
            return E_FAIL;
        }
        m_built = true;
        return S_OK;
    }
    STDMETHODIMP GetBytes(SAFEARRAY** bytes) override {
        if (bytes == nullptr) {
            return E_POINTER;
        }
        *bytes = nullptr;
        if (!m_built) {
            return E_FAIL;
        }
        struct Writer : pugi::xml_writer {
            std::string text;
            void write(const void* data, size_t size) override {
                text.append(static_cast<const char*>(data), size);
            }
        } writer;
        writer.text.reserve(m_reserve);
        m_document.save(writer, m_indent ? "  " : "",
                        m_indent ? pugi::format_default : pugi::format_raw, pugi::encoding_utf8);
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(writer.text.size()));
        if (array == nullptr) {
            return E_OUTOFMEMORY;
        }
        void* target = nullptr;
        if (FAILED(SafeArrayAccessData(array, &target))) {
            SafeArrayDestroy(array);
            return E_FAIL;
        }
        if (!writer.text.empty()) {
            std::memcpy(target, writer.text.data(), writer.text.size());
        }
        SafeArrayUnaccessData(array);
        *bytes = array;
        return S_OK;
    }

  private:
    ~XmlObject() override = default;

    // Pushes the table of an element: each child element is one entry.
    static bool PushElement(lua_State* L, pugi::xml_node element, int depth) {
        if (depth > kMaxDepth || !lua_checkstack(L, 4)) {
            return false;
        }
        lua_newtable(L);
        lua_Number nextIndex = 1;
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            // The key: the "key" attribute, else the element's name (unless it is "item"),
            // else the next array index.
            const pugi::xml_attribute key = child.attribute("key");
            if (key) {
                if (std::strcmp(child.attribute("keytype").as_string(), "number") == 0) {
                    lua_pushnumber(L, std::strtod(key.value(), nullptr));
                } else {
                    lua_pushstring(L, key.value());
                }
            } else if (std::strcmp(child.name(), kItem) != 0) {
                lua_pushstring(L, child.name());
            } else {
                lua_pushnumber(L, nextIndex++);
            }
            const char* type = child.attribute("type").as_string();
            if (std::strcmp(type, "table") == 0 ||
                (type[0] == 0 && child.find_child([](pugi::xml_node n) {
                    return n.type() == pugi::node_element;
                }))) {
                if (!PushElement(L, child, depth + 1)) {
                    return false;
                }
            } else if (std::strcmp(type, "number") == 0) {
                lua_pushnumber(L, std::strtod(child.child_value(), nullptr));
            } else if (std::strcmp(type, "boolean") == 0) {
                lua_pushboolean(L, std::strcmp(child.child_value(), "true") == 0 ? 1 : 0);
            } else {
                lua_pushstring(L, child.text().get());
            }
            lua_rawset(L, -3);
        }
        return true;
    }

    // Writes the entries of the table at the (absolute) index as children of the node, keys in
    // a stable order: numbers ascending, then texts. Values that are not strings, numbers,
    // booleans or tables, and keys that are not strings or numbers, are left out.
    static bool WriteTable(lua_State* L, int index, pugi::xml_node node, int depth) {
        if (depth > kMaxDepth || !lua_checkstack(L, 4)) {
            return false;
        }
        std::vector<Entry> keys;
        lua_pushnil(L);
        while (lua_next(L, index) != 0) {
            lua_pop(L, 1);
            if (lua_type(L, -1) == LUA_TNUMBER) {
                keys.push_back({true, lua_tonumber(L, -1), std::string()});
            } else if (lua_type(L, -1) == LUA_TSTRING) {
                std::size_t length = 0;
                const char* text = lua_tolstring(L, -1, &length);
                keys.push_back({false, 0, std::string(text, length)});
            }
        }
        std::sort(keys.begin(), keys.end(), [](const Entry& a, const Entry& b) {
            if (a.numberKey != b.numberKey) {
                return a.numberKey;
            }
            return a.numberKey ? a.number < b.number : a.text < b.text;
        });
        for (const Entry& key : keys) {
            if (key.numberKey) {
                lua_pushnumber(L, key.number);
            } else {
                lua_pushlstring(L, key.text.data(), key.text.size());
            }
            lua_rawget(L, index);
            const int type = lua_type(L, -1);
            if (type != LUA_TSTRING && type != LUA_TNUMBER && type != LUA_TBOOLEAN &&
                type != LUA_TTABLE) {
                lua_pop(L, 1);
                continue;
            }
            pugi::xml_node item = node.append_child(kItem);
            if (key.numberKey) {
                item.append_attribute("key") = NumberText(key.number).c_str();
                item.append_attribute("keytype") = "number";
            } else {
                item.append_attribute("key") = key.text.c_str();
            }
            bool ok = true;
            switch (type) {
                case LUA_TSTRING: {
                    item.append_attribute("type") = "string";
                    std::size_t length = 0;
                    const char* text = lua_tolstring(L, -1, &length);
                    item.text().set(std::string(text, length).c_str());
                    break;
                }
                case LUA_TNUMBER:
                    item.append_attribute("type") = "number";
                    item.text().set(NumberText(lua_tonumber(L, -1)).c_str());
                    break;
                case LUA_TBOOLEAN:
                    item.append_attribute("type") = "boolean";
                    item.text().set(lua_toboolean(L, -1) ? "true" : "false");
                    break;
                default:
                    item.append_attribute("type") = "table";
                    ok = WriteTable(L, lua_gettop(L), item, depth + 1);
                    break;
            }
            lua_pop(L, 1);
            if (!ok) {
                return false;
            }
        }
        return true;
    }

    pugi::xml_document m_document;
    bool m_loaded = false;
    bool m_built = false;
    std::size_t m_reserve = 0;
    bool m_indent = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (clsid == CLSID_ZUDataTree) {
        return GetDataTreeFactory(riid, object);
    }
    if (clsid != CLSID_ZUDataXml) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return platform::create_com_object<platform::class_factory<XmlObject>>(riid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return S_OK;
}
