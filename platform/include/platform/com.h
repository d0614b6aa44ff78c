// COM-style objects: GUIDs, the base interfaces, class creation for in-process servers,
// task memory, BSTR, VARIANT and SAFEARRAY. Source compatible with Windows COM code; the
// binary layout of interfaces follows the C++ compiler, not the Windows ABI.
#pragma once

#include <type_traits>

#include "platform/errors.h"

// GUIDs

struct GUID {
    // The field order matches the argument order of DEFINE_GUID: one 32-bit value, two 16-bit
    // values, then eight bytes.
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using UUID = GUID;
using FMTID = GUID;
using KNOWNFOLDERID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFFMTID = const FMTID&;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

// Compares field by field. It is constexpr, so ids made by DEFINE_GUID can be compared in constant
// expressions.
constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
// Orders by Data1, then Data2, then Data3 as numbers, then the Data4 bytes in turn. This lets
// GUIDs serve as keys of ordered containers. It is not the order of the ids' text forms.
inline bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1)
        return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2)
        return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3)
        return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return a.Data4[i] < b.Data4[i];
    }
    return false;
}

// All four expand to operator==, so their arguments are GUID objects or references, not pointers.
#define IsEqualGUID(a, b) ((a) == (b))
#define IsEqualIID(a, b) ((a) == (b))
#define IsEqualCLSID(a, b) ((a) == (b))
#define InlineIsEqualGUID(a, b) ((a) == (b))

// Defines a named id usable from any translation unit (no INITGUID needed).
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
// Fills Data4 with the fixed bytes shown and leaves Data1 to Data3 to the caller. Like DEFINE_GUID
// it makes an inline constexpr variable, so a header may define it in many translation units.
#define DEFINE_OLEGUID(name, l, w1, w2) DEFINE_GUID(name, l, w1, w2, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)

// Ties an interface to its id, so IID_PPV_ARGS and __uuidof-style lookups work:
// VELMORA_DECLARE_IID(IMyInterface, IID_IMyInterface);
template <typename T>
struct VelmoraInterfaceId;
// Specialises the lookup for one interface. VELMORA_UUIDOF on an interface without this
// declaration fails to compile, because the primary template is only declared. Declaring the same
// interface twice is also a compile error.
#define VELMORA_DECLARE_IID(Interface, iid)                  \
    template <>                                              \
    struct VelmoraInterfaceId<Interface> {                   \
        static constexpr const GUID& value() { return iid; } \
    }
#define VELMORA_UUIDOF(Interface) (VelmoraInterfaceId<Interface>::value())
// The argument must be a type, because it becomes a template argument. An expression, as some
// Windows code passes to __uuidof, does not compile.
#define __uuidof(Interface) VELMORA_UUIDOF(Interface)

DEFINE_GUID(GUID_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// Interfaces

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
// The form for methods that return something other than HRESULT, such as AddRef and Release.
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
// Makes each interface method pure virtual.
#define PURE = 0
#define THIS_
#define THIS void
// The definition forms carry no virtual. Implementations add override themselves, as StatReport
// does.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// Gives C linkage only; no calling convention is added.
#define STDAPI_(type) extern "C" type
// Ids given this way are dropped. Only VELMORA_DECLARE_IID ties an interface to its id.
#define DECLSPEC_UUID(x)
#define DECLSPEC_NOVTABLE
// The id argument is dropped and the interface becomes a plain struct.
#define MIDL_INTERFACE(x) struct

using OLECHAR = wchar_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using LPBSTR = BSTR*;
using DISPID = LONG;
using MEMBERID = DISPID;
using SCODE = LONG;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using DATE = double;
using PROPID = ULONG;
// Makes a wide literal, matching OLECHAR's wchar_t.
#define OLESTR(s) L##s

DEFINE_OLEGUID(IID_IUnknown, 0x00000000, 0, 0);
DEFINE_OLEGUID(IID_IClassFactory, 0x00000001, 0, 0);
DEFINE_OLEGUID(IID_IMalloc, 0x00000002, 0, 0);
DEFINE_OLEGUID(IID_IPersist, 0x0000010c, 0, 0);
DEFINE_OLEGUID(IID_IPersistFile, 0x0000010b, 0, 0);
DEFINE_OLEGUID(IID_IDispatch, 0x00020400, 0, 0);
DEFINE_OLEGUID(IID_ITypeInfo, 0x00020401, 0, 0);
DEFINE_GUID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
            0x34, 0x1D, 0x07);
DEFINE_GUID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
            0x34, 0x1D, 0x07);
DEFINE_GUID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
            0x1D, 0x07);
DEFINE_GUID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
            0x1D, 0x07);

// No virtual destructor is declared, so an object must never be deleted through an interface
// pointer.
struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
using LPUNKNOWN = IUnknown*;
VELMORA_DECLARE_IID(IUnknown, IID_IUnknown);

// IID_PPV_ARGS(&pointer): the interface's id and the pointer as void**; the pointer must be to
// an interface derived from IUnknown.
template <typename T>
void** VelmoraPpvArgs(T** pp) {
    static_assert(std::is_base_of_v<IUnknown, T>, "IID_PPV_ARGS needs an interface pointer");
    return reinterpret_cast<void**>(pp);
}
// Expands to two arguments: the id found from the pointee's type, and the pointer cast to void**.
// For example, with IClassFactory* f, IID_PPV_ARGS(&f) gives IID_IClassFactory and
// reinterpret_cast<void**>(&f). The pointee needs a VELMORA_DECLARE_IID declaration.
#define IID_PPV_ARGS(pp)                                                             \
    VELMORA_UUIDOF(std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>), \
        VelmoraPpvArgs(pp)

struct IClassFactory : IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;
};
using LPCLASSFACTORY = IClassFactory*;
VELMORA_DECLARE_IID(IClassFactory, IID_IClassFactory);

struct IPersist : IUnknown {
    STDMETHOD(GetClassID)(CLSID* pClassID) PURE;
};
VELMORA_DECLARE_IID(IPersist, IID_IPersist);

// Storage modes for IPersistFile::Load.
#define STGM_READ 0x00000000L
// The access values 0, 1 and 2 use the low two bits, and the share modes use 0x10 to 0x40, so one
// of each combines by OR. For example, STGM_READWRITE | STGM_SHARE_DENY_WRITE = 0x22.
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#define STGM_SHARE_DENY_NONE 0x00000040L
#define STGM_SHARE_DENY_READ 0x00000030L
#define STGM_SHARE_DENY_WRITE 0x00000020L
#define STGM_SHARE_EXCLUSIVE 0x00000010L
#define STGM_CREATE 0x00001000L

struct IPersistFile : IPersist {
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(LPCOLESTR pszFileName, DWORD dwMode) PURE;
    STDMETHOD(Save)(LPCOLESTR pszFileName, BOOL fRemember) PURE;
    STDMETHOD(SaveCompleted)(LPCOLESTR pszFileName) PURE;
    STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName) PURE;
};
VELMORA_DECLARE_IID(IPersistFile, IID_IPersistFile);

// VARIANT and automation

enum VARENUM : VARTYPE {
    // The underlying type is VARTYPE, so every tag fits 16 bits.
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_INT_PTR = 37,
    VT_UINT_PTR = 38,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_CLSID = 72,
    // These three are flags ORed onto a base type, and VT_TYPEMASK recovers the base type. For
    // example, VT_ARRAY | VT_BSTR = 0x2008, and 0x2008 & 0x0fff = 8, which is VT_BSTR.
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xffff,
    VT_ILLEGALMASKED = 0x0fff,
    VT_TYPEMASK = 0x0fff,
};

// True is -1 with all bits set, so a VARIANT_BOOL holding 1 does not equal VARIANT_TRUE.
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
// Separate bits for the wFlags of VariantChangeType, combined by OR.
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10

// The same 64 bits seen either as two 32-bit halves or as one integer.
union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};

// Keeps a 96-bit magnitude in Hi32, Mid32 and Lo32, with Lo64 overlaying Lo32 and Mid32. The scale
// is a power of ten to divide by, and the sign is DECIMAL_NEG or 0. For example, magnitude 12345
// with scale 2 is 123.45, and with sign 0x80 it is -123.45.
struct DECIMAL {
    USHORT wReserved;
    union {
        struct {
            BYTE scale;
            BYTE sign;
        };
        USHORT signscale;
    };
    ULONG Hi32;
    union {
        struct {
            ULONG Lo32;
            ULONG Mid32;
        };
        ULONGLONG Lo64;
    };
};
#define DECIMAL_NEG (static_cast<BYTE>(0x80))

// Indexes run from lLbound to lLbound + cElements - 1. For example, lLbound 1 with cElements 3
// gives indexes 1, 2 and 3.
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

// Bounds are kept right-most dimension first (rgsabound[0]), as Windows keeps them.
struct SAFEARRAY {
    // rgsabound is declared with one entry. An array of cDims dimensions needs cDims bound entries
    // in the same block.
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

// Bits for fFeatures, which tell how the array's elements are stored and what they hold.
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

struct IDispatch;
struct IRecordInfo;
struct ITypeInfo;

// vt tells which member of the inner union is valid. decVal overlays all sixteen bytes, and its
// wReserved shares its place with vt. So for VT_DECIMAL, the DECIMAL is stored first and vt is set
// after it, or the copy overwrites the tag.
struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                // VT_BYREF values use the pointer members, with byref as the untyped form.
                PVOID byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                // A VT_RECORD value: the record's data together with the description of its
                // layout.
                struct {
                    PVOID pvRecord;
                    IRecordInfo* pRecInfo;
                };
            };
        };
        DECIMAL decVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;

// The accessors take a pointer to a VARIANT, so V_I4(&v) reads v.lVal. V_ISBYREF and V_ISARRAY
// give the masked bit, not a bool.
#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) (V_VT(v) & VT_BYREF)
#define V_ISARRAY(v) (V_VT(v) & VT_ARRAY)
#define V_I1(v) ((v)->cVal)
#define V_UI1(v) ((v)->bVal)
#define V_I2(v) ((v)->iVal)
#define V_UI2(v) ((v)->uiVal)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_I8(v) ((v)->llVal)
#define V_UI8(v) ((v)->ullVal)
#define V_INT(v) ((v)->intVal)
#define V_UINT(v) ((v)->uintVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_CY(v) ((v)->cyVal)
#define V_DATE(v) ((v)->date)
#define V_BSTR(v) ((v)->bstrVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_ERROR(v) ((v)->scode)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_BYREF(v) ((v)->byref)
#define V_VARIANTREF(v) ((v)->pvarVal)
#define V_DECIMAL(v) ((v)->decVal)

// By the COM convention, rgvarg holds the arguments in reverse order. cNamedArgs counts the
// entries of rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When set, it fills in the remaining fields later, on request.
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};
using LPEXCEPINFO = EXCEPINFO*;

// Negative ids are reserved for these standard members, and ordinary members use other values.
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)
#define DISPID_CONSTRUCTOR (-6)
#define DISPID_DESTRUCTOR (-7)
#define DISPID_COLLECT (-8)

// Bits for Invoke's wFlags. A property get may arrive together with DISPATCH_METHOD.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_NEUTRAL 0x0000

struct IDispatch : IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(GetIDsOfNames)
    (REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
    STDMETHOD(Invoke)
    (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;
};
using LPDISPATCH = IDispatch*;
VELMORA_DECLARE_IID(IDispatch, IID_IDispatch);

// Connection points (outgoing interfaces).
struct CONNECTDATA {
    // dwCookie is the value that Advise gave out, and Unadvise takes it back.
    IUnknown* pUnk;
    DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct IConnectionPoint;
struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
    // Next fills up to cConnections entries and reports through pcFetched how many it filled.
    STDMETHOD(Next)(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) PURE;
    STDMETHOD(Skip)(ULONG cConnections) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumConnections** ppEnum) PURE;
};
VELMORA_DECLARE_IID(IEnumConnections, IID_IEnumConnections);

struct IEnumConnectionPoints : IUnknown {
    STDMETHOD(Next)(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) PURE;
    STDMETHOD(Skip)(ULONG cConnections) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumConnectionPoints** ppEnum) PURE;
};
VELMORA_DECLARE_IID(IEnumConnectionPoints, IID_IEnumConnectionPoints);

struct IConnectionPoint : IUnknown {
    STDMETHOD(GetConnectionInterface)(IID* pIID) PURE;
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) PURE;
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) PURE;
    STDMETHOD(Unadvise)(DWORD dwCookie) PURE;
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) PURE;
};
VELMORA_DECLARE_IID(IConnectionPoint, IID_IConnectionPoint);

struct IConnectionPointContainer : IUnknown {
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) PURE;
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) PURE;
};
VELMORA_DECLARE_IID(IConnectionPointContainer, IID_IConnectionPointContainer);

// Class contexts, initialisation and creation

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
// These combine to CLSCTX_INPROC = 0x3, CLSCTX_SERVER = 0x1 | 0x4 | 0x10 = 0x15 and CLSCTX_ALL =
// 0x17.
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define COINIT_APARTMENTTHREADED 0x2
// Multithreaded is the value 0, so it is the absence of COINIT_APARTMENTTHREADED and cannot be
// tested with &.
#define COINIT_MULTITHREADED 0x0
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define RPC_E_CHANGED_MODE VELMORA_HR(0x80010106u)
#define CO_E_CLASSSTRING VELMORA_HR(0x800401F3u)
#define CO_E_ERRORINDLL VELMORA_HR(0x800401F9u)
#define CO_E_DLLNOTFOUND VELMORA_HR(0x800401F8u)
#define REGDB_E_READREGDB VELMORA_HR(0x80040150u)
#define DISP_E_ARRAYISLOCKED VELMORA_HR(0x8002000Du)
#define DISP_E_BADINDEX VELMORA_HR(0x8002000Bu)
#define DISP_E_NONAMEDARGS VELMORA_HR(0x80020007u)
#define DISP_E_PARAMNOTOPTIONAL VELMORA_HR(0x8002000Fu)
#define TYPE_E_ELEMENTNOTFOUND VELMORA_HR(0x8002802Bu)
#define STG_E_FILENOTFOUND VELMORA_HR(0x80030002u)
#define STG_E_ACCESSDENIED VELMORA_HR(0x80030005u)
#define STG_E_INVALIDHEADER VELMORA_HR(0x800300FBu)
#define NOERROR 0
#define RPC_S_OK 0
// These RPC status codes are plain LONG values, not HRESULTs like the codes above.
#define RPC_S_UUID_LOCAL_ONLY 1824L
#define RPC_S_INVALID_STRING_UUID 1705L
#define RPC_S_OUT_OF_MEMORY 14L

using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;
using RPC_WSTR = unsigned short*;

using LPFNGETCLASSOBJECT = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT(STDMETHODCALLTYPE*)();

extern "C" {
HRESULT WINAPI CoInitialize(LPVOID pvReserved);
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void WINAPI CoUninitialize();
HRESULT WINAPI OleInitialize(LPVOID pvReserved);
void WINAPI OleUninitialize();

// Classes registered with platform::RegisterBuiltInClass come before those of the registry.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                REFIID riid, LPVOID* ppv);
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                LPVOID* ppv);
void WINAPI CoFreeUnusedLibraries();

// Task memory: allocated here, and freed by whoever receives it, through CoTaskMemFree.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

// cchMax counts wide characters, not bytes.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
HRESULT WINAPI CoCreateGuid(GUID* pguid);
RPC_STATUS WINAPI UuidCreate(UUID* Uuid);
RPC_STATUS WINAPI UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* String);
RPC_STATUS WINAPI UuidFromStringA(RPC_CSTR StringUuid, UUID* Uuid);

// BSTR is only a typedef of OLECHAR*, so the compiler does not tell an allocated BSTR from any
// other wide pointer.
BSTR WINAPI SysAllocString(const OLECHAR* psz);
BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len);
INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
// SysStringLen counts characters, while SysStringByteLen counts bytes.
UINT WINAPI SysStringLen(BSTR pbstr);
UINT WINAPI SysStringByteLen(BSTR bstr);
void WINAPI SysFreeString(BSTR bstrString);

// VariantClear releases what the value holds, such as a BSTR or an interface reference.
// VariantInit only marks the value empty.
void WINAPI VariantInit(VARIANTARG* pvarg);
HRESULT WINAPI VariantClear(VARIANTARG* pvarg);
HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
HRESULT WINAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                 VARTYPE vt);
HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                   USHORT wFlags, VARTYPE vt);

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa);
HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa);
UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// Following Windows, nDim counts dimensions from 1.
HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa);
HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa);
HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa);
// rgIndices lists one index per dimension, and each must lie within that dimension's bounds.
HRESULT WINAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
}

namespace platform {

// Makes an object of a class built into the layer (for example the shell link class) for
// CoCreateInstance and CoGetClassObject. Runs on any thread.
using BuiltInClassFactory = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

// Adds (or replaces) a class built into the process. Classes registered this way come before
// those of the registry. Thread-safe.
void RegisterBuiltInClass(REFCLSID clsid, BuiltInClassFactory create);

}  // namespace platform
