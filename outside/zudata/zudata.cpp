// Stand-in of the data component: its class factory offers the XML object, which maps XML
// documents to Lua tables and back (design.md gives the mapping). External entities are never
// read: the parser does not load document type definitions.
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// The encoding named by the XML declaration at the start of 8-bit text, in lower case; empty
// when there is no declaration or it names none.
std::string DeclaredEncoding(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    if (text.substr(0, 5) != "<?xml") {
        return std::string();
    }
    text = text.substr(0, text.find("?>"));
    std::size_t at = text.find("encoding");
    if (at == std::string_view::npos) {
        return std::string();
    }
    at = text.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string_view::npos || text[at] != '=') {
        return std::string();
    }
    at = text.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string_view::npos || (text[at] != '"' && text[at] != '\'')) {
        return std::string();
    }
    const std::size_t end = text.find(text[at], at + 1);
    return end == std::string_view::npos ? std::string() : Lower(text.substr(at + 1, end - at - 1));
}

// Bytes of code page 936 as UTF-8; false when they are not valid in it.
bool Gbk936ToUtf8(std::string_view bytes, std::string& utf8) {
    const int size = static_cast<int>(bytes.size());
    const int wide = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (wide <= 0) {
        return false;
    }
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), size, text.data(), wide) !=
        wide) {
        return false;
    }
    const int narrow =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) {
        return false;
    }
    utf8.assign(static_cast<std::size_t>(narrow), '\0');
    return WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, utf8.data(), narrow, nullptr,
                               nullptr) == narrow;
}

// How a document's bytes are read. A byte-order mark (UTF-8, UTF-16, UTF-32) or UTF-16 text
// without one is found by the parser; an 8-bit document is UTF-8 unless its declaration names
// Latin-1 or code page 936 (GB2312, GBK), which is converted into `converted` and refused when
// not valid in it. A declaration naming any other encoding is read only when every byte is
// ASCII, so that no text is read as other characters than were written.
bool ChooseEncoding(const char* data, std::size_t length, std::string& converted,
                    pugi::xml_encoding& encoding) {
    const std::string_view bytes(data, length);
    const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    using namespace std::string_view_literals;
    if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv) || starts("\0\0\xFE\xFF"sv) ||
        starts("<\0"sv) || starts("\0<"sv)) {
        encoding = pugi::encoding_auto;
        return true;
    }
    encoding = pugi::encoding_utf8;
    const std::string declared = DeclaredEncoding(bytes);
    if (declared.empty() || declared == "utf-8" || declared == "utf8" || declared == "us-ascii" ||
        declared == "ascii") {
        return true;
    }
    if (declared == "iso-8859-1" || declared == "latin1" || declared == "latin-1") {
        encoding = pugi::encoding_latin1;
        return true;
    }
    if (declared == "gb2312" || declared == "gbk" || declared == "cp936" || declared == "ms936" ||
        declared == "windows-936" || declared == "x-gbk" || declared == "gb18030" ||
        declared == "euc-cn") {
        return Gbk936ToUtf8(bytes, converted);
    }
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
        std::string converted;
        pugi::xml_encoding encoding = pugi::encoding_utf8;
        if (!ChooseEncoding(reinterpret_cast<const char*>(data), length, converted, encoding)) {
            SetLastError(ERROR_INVALID_DATA);
            return E_FAIL;
        }
        if (!converted.empty()) {
            data = reinterpret_cast<const BYTE*>(converted.data());
            length = static_cast<ULONG>(converted.size());
        }
        const pugi::xml_parse_result parsed = m_document.load_buffer(
            data, length,
            (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_doctype, encoding);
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
        // A carriage return in a value is written as a character reference: as a byte, a load
        // would read CR LF and CR as LF. (Keys, which are attributes, are escaped by the
        // library itself; no other byte of the document can be one.)
        struct Writer : pugi::xml_writer {
            std::string text;
            void write(const void* data, size_t size) override {
                const char* bytes = static_cast<const char*>(data);
                for (const char* end = bytes + size; bytes != end;) {
                    const char* cr = std::find(bytes, end, '\r');
                    text.append(bytes, cr);
                    if (cr == end) {
                        break;
                    }
                    text += "&#13;";
                    bytes = cr + 1;
                }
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
            // A NUL cannot stand in an XML document: a key or text holding one refuses the
            // whole table rather than be cut.
            if (!key.numberKey && key.text.find('\0') != std::string::npos) {
                lua_pop(L, 1);
                return false;
            }
            if (type == LUA_TSTRING) {
                std::size_t length = 0;
                const char* text = lua_tolstring(L, -1, &length);
                if (std::memchr(text, 0, length) != nullptr) {
                    lua_pop(L, 1);
                    return false;
                }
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
