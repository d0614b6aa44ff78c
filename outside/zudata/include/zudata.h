// Data component (zu_data.dll): its XML object, which turns XML files into Lua tables and Lua
// tables into XML. Created without registration through the module's DllGetClassObject and
// class factory. One thread per object (the Lua state's thread).
#pragma once

#include <lua.hpp>

#include "platform/com.h"

DEFINE_GUID(CLSID_ZUDataXml, 0x2D1A6C36, 0xB178, 0x45F1, 0xBE, 0x2E, 0x37, 0x0B, 0xAD, 0x2B, 0x72,
            0xCA);
DEFINE_GUID(IID_IZUDataXml, 0x680A4F5C, 0x8B25, 0x47D0, 0x93, 0xE5, 0xDF, 0xCC, 0xE0, 0x72, 0x2C,
            0x31);

// Text encoding of SetEncoding: the only one offered.
inline constexpr LONG kZUDataEncodingUtf8 = 1;

struct IZUDataXml : IDispatch {
    // Encoding of the bytes read and written (kZUDataEncodingUtf8); E_INVALIDARG otherwise.
    STDMETHOD(SetEncoding)(LONG encoding) PURE;
    // Initial size of the output buffer in bytes, and whether GetBytes indents the XML.
    STDMETHOD(SetOutputOptions)(LONG reserveBytes, BOOL indent) PURE;
    // Parses a whole XML document. On failure the thread's last-error value says why.
    STDMETHOD(LoadBytes)(const BYTE* data, ULONG length) PURE;
    // Pushes the loaded document as one Lua table. The thread's last-error value is 0 when it
    // was pushed; otherwise nothing is pushed.
    STDMETHOD_(void, PushTable)(lua_State* L) PURE;
    // Makes a document of the Lua table at the stack index (the stack is left as it was).
    STDMETHOD(BuildFromTable)(lua_State* L, int index) PURE;
    // The built document as a new SAFEARRAY of bytes (VT_UI1) that the caller destroys.
    STDMETHOD(GetBytes)(SAFEARRAY** bytes) PURE;
};
VELMORA_DECLARE_IID(IZUDataXml, IID_IZUDataXml);

// The data tree: a node with named children (made on first use) and one value, an integer
// or a text. The class factory of the class makes a fresh, empty root node.
DEFINE_GUID(CLSID_ZUDataTree, 0xF7E81BC0, 0xF451, 0x411A, 0xBE, 0x94, 0xDB, 0x07, 0xC8, 0x2A, 0xE3,
            0x1C);
DEFINE_GUID(IID_IZUDataNode, 0x4ADF1B82, 0xF288, 0x4191, 0xA8, 0x87, 0x1B, 0x9F, 0x8E, 0xD0, 0xDA,
            0x8C);

// Kinds of a node's value (GetValueType).
inline constexpr LONG kZUDataValueNone = 0;
inline constexpr LONG kZUDataValueInt = 1;
inline constexpr LONG kZUDataValueText = 2;

struct IZUDataNode : IDispatch {
    // The child of that name as a VT_DISPATCH variant, made when missing. An empty or null
    // name gives VT_EMPTY and E_INVALIDARG.
    STDMETHOD(GetChild)(BSTR name, VARIANT* child) PURE;
    STDMETHOD(PutInt)(LONG value) PURE;
    // The integer value; 0 for a node that holds none.
    STDMETHOD(GetInt)(LONG* value) PURE;
    STDMETHOD(PutString)(BSTR text) PURE;
    // A new BSTR of the text value (empty for a node that holds none); the caller frees it.
    STDMETHOD(GetString)(BSTR* text) PURE;
    STDMETHOD(GetValueType)(LONG* type) PURE;
    // The children in the order they were made.
    STDMETHOD(GetChildCount)(LONG* count) PURE;
    STDMETHOD(GetChildAt)(LONG index, BSTR* name, VARIANT* child) PURE;
    // A 64-bit integer value (kZUDataValueInt as well). GetInt of one beyond 32 bits gives 0
    // and DISP_E_OVERFLOW; GetInt64 reads either width (0 for a node that holds none).
    STDMETHOD(PutInt64)(LONGLONG value) PURE;
    STDMETHOD(GetInt64)(LONGLONG* value) PURE;
    // The node with its subtree as a narrow string: a new BSTR of bytes
    // (SysAllocStringByteLen; SysStringByteLen is its length) that the caller frees.
    STDMETHOD(SaveToString)(BSTR* bytes) PURE;
    // Replaces the node's value and children by those of a saved string. A damaged string
    // gives E_INVALIDARG and leaves the node as it was.
    STDMETHOD(LoadFromString)(const char* bytes, ULONG length) PURE;
};
VELMORA_DECLARE_IID(IZUDataNode, IID_IZUDataNode);

// The data tree as a table (answered by every node besides IZUDataNode): items by index, which
// become array entries when the tree is pushed into Lua, values given as VARIANTs, and texts
// given as bytes.
DEFINE_GUID(IID_IZUDataTable, 0xE6C2EC33, 0x36ED, 0x42A0, 0x97, 0x7B, 0x54, 0x81, 0x73, 0x30, 0x09,
            0x23);

struct IZUDataTable : IZUDataNode {
    // The item of that index (0 is the first array entry) as a VT_DISPATCH variant, made when
    // missing. A negative index gives VT_EMPTY and E_INVALIDARG.
    STDMETHOD(GetItem)(LONG index, VARIANT* item) PURE;
    // Sets the node's value: VT_I4 (a signed integer) or VT_UI4 (an unsigned one); another
    // type gives E_INVALIDARG and leaves the value as it was.
    STDMETHOD(PutValue)(VARIANT value) PURE;
    // Sets the node's value to the text of `length` bytes, kept as they are (UTF-8 is expected
    // but not checked). A null text with a length above 0 gives E_INVALIDARG.
    STDMETHOD(PutStringBytes)(const char* bytes, LONG length) PURE;
};
VELMORA_DECLARE_IID(IZUDataTable, IID_IZUDataTable);

// Pushes a node into a Lua state: a node with children or items as a table (named children
// as fields, items as array entries 1, 2, ...), else its value (an integer as a number, a text
// as a string; a node without a value as an empty table).
DEFINE_GUID(IID_IZUDataLuaPush, 0xC1E2655B, 0xE8EB, 0x4672, 0x8A, 0x62, 0x14, 0x0C, 0xEE, 0xF9,
            0x37, 0x30);

struct IZUDataLuaPush : IUnknown {
    // Pushes one value. The thread's last-error value is 0 when it was pushed; otherwise
    // (ERROR_INVALID_PARAMETER for a null state, ERROR_NOT_ENOUGH_MEMORY when the Lua stack
    // cannot grow) nothing is pushed.
    STDMETHOD_(void, PushToLua)(lua_State* L) PURE;
};
VELMORA_DECLARE_IID(IZUDataLuaPush, IID_IZUDataLuaPush);
