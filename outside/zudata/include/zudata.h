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
