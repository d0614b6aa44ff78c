// The COM-style record objects that carry catalogue rows, installed software and missing
// patches to the Lua data classes: one interface per row kind, a put and a get method per
// field in field order, and a factory that hands out the object with one reference. Filled by
// the query sinks and read by Lua getters on the user-interface thread; the reference count
// is atomic, the fields are not locked.
//
// Field kinds: INT a signed 32-bit value, TEXT a wide text (put takes a zero-ended text, get
// hands out a new BSTR the caller frees), SIZE a signed 64-bit value put as its low and high
// 32-bit halves, REAL a double.
#pragma once

#include <cstdint>

#include "platform/com.h"

// clang-format off
#define VELMORA_SOFTWARE_RECORD_FIELDS(F) \
    F(INT, SoftVerId) F(TEXT, Name) F(TEXT, Version) F(TEXT, VersionInfo) F(TEXT, Summary) \
    F(SIZE, Size) F(REAL, Score) F(TEXT, LogoURL) F(TEXT, DownloadUrl) F(TEXT, UpdateTime) \
    F(INT, Porperty) F(INT, Systems) F(INT, SoftwareId) F(INT, DownloadTimes) F(INT, Priority)
#define VELMORA_CATEGORY_SOFTWARE_NUM_RECORD_FIELDS(F) F(INT, CategoryId) F(INT, SoftwareNum)
#define VELMORA_SEARCH_SUGGEST_RECORD_FIELDS(F) F(INT, SoftwareId) F(TEXT, SoftwareName)
#define VELMORA_MUST_INSTALL_CATEGORY_RECORD_FIELDS(F) \
    F(INT, CategoryId) F(TEXT, Name) F(INT, Parent) F(INT, Order)
#define VELMORA_MUST_INSTALL_SOFTWARE_RECORD_FIELDS(F) \
    F(INT, CategoryId) F(INT, SoftwareId) F(TEXT, Name)
#define VELMORA_SOFTALL_CATEGORY_RECORD_FIELDS(F) \
    F(INT, CategoryId) F(TEXT, Name) F(INT, Parent) F(INT, Order) F(INT, SoftNum)
#define VELMORA_SOFTWARE_INFO_RECORD_FIELDS(F) \
    F(INT, SoftverId) F(TEXT, Name) F(TEXT, Version) F(TEXT, VersionInfo) F(TEXT, Summary) \
    F(SIZE, Size) F(REAL, Score) F(TEXT, LogoURL) F(TEXT, DownloadUrl) F(TEXT, UpdateDate) \
    F(TEXT, Introduce) F(INT, Porperty) F(INT, Systems) F(INT, SoftwareId)
#define VELMORA_BUG_FIX_RECORD_FIELDS(F) \
    F(TEXT, Name) F(TEXT, Title) F(TEXT, Desc) F(TEXT, InfoUrl) F(TEXT, PublishDate) \
    F(TEXT, DownloadUrl) F(TEXT, SecLevel) F(TEXT, SecurityBulletin) F(TEXT, ReleaseNote) \
    F(SIZE, Size)
#define VELMORA_INSTALLED_SOFTWARE_RECORD_FIELDS(F) \
    F(INT, SoftVerId) F(TEXT, Name) F(TEXT, Version) F(TEXT, VersionInfo) F(TEXT, Summary) \
    F(SIZE, Size) F(REAL, Score) F(TEXT, LogoURL) F(TEXT, CategName) F(TEXT, UpdateTime) \
    F(TEXT, UnInstallCmd) F(TEXT, InstallDate) F(TEXT, RegPath) F(INT, Porperty) \
    F(INT, Systems) F(INT, SoftwareId) F(TEXT, DisplayIconPath)

#define VELMORA_RECORD_METHODS_INT(Name) \
    STDMETHOD(Put##Name)(LONG value) PURE; STDMETHOD(Get##Name)(LONG* value) PURE;
#define VELMORA_RECORD_METHODS_TEXT(Name) \
    STDMETHOD(Put##Name)(LPCOLESTR value) PURE; STDMETHOD(Get##Name)(BSTR* value) PURE;
#define VELMORA_RECORD_METHODS_SIZE(Name) \
    STDMETHOD(Put##Name)(DWORD low, DWORD high) PURE; \
    STDMETHOD(Get##Name)(LONGLONG* value) PURE;
#define VELMORA_RECORD_METHODS_REAL(Name) \
    STDMETHOD(Put##Name)(double value) PURE; STDMETHOD(Get##Name)(double* value) PURE;
#define VELMORA_RECORD_METHODS(kind, Name) VELMORA_RECORD_METHODS_##kind(Name)

// One record interface with its id and its factory (E_POINTER for a null out pointer,
// E_OUTOFMEMORY when the object cannot be made; otherwise S_OK and one reference).
#define VELMORA_RECORD_INTERFACE(Interface, FIELDS, Factory, l, w1, w2, b1, b2, b3, b4, b5, b6, \
                                 b7, b8) \
    DEFINE_GUID(IID_##Interface, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8); \
    struct Interface : IUnknown { FIELDS(VELMORA_RECORD_METHODS) }; \
    VELMORA_DECLARE_IID(Interface, IID_##Interface); \
    HRESULT Factory(Interface** record);

VELMORA_RECORD_INTERFACE(ISoftwareRecord, VELMORA_SOFTWARE_RECORD_FIELDS,
                         CreateSoftwareRecordObject,
                         0x8E1C182A, 0xA67D, 0x4557, 0xBC, 0xAD, 0x4B, 0x7B, 0x61, 0xFA, 0x80, 0xB5)
VELMORA_RECORD_INTERFACE(ICategorySoftwareNumRecord, VELMORA_CATEGORY_SOFTWARE_NUM_RECORD_FIELDS,
                         CreateCategorySoftwareNumRecordObject,
                         0x9A5E52B6, 0x565C, 0x4437, 0x95, 0x75, 0x87, 0x25, 0x2A, 0x85, 0x83, 0x3D)
VELMORA_RECORD_INTERFACE(ISearchSuggestRecord, VELMORA_SEARCH_SUGGEST_RECORD_FIELDS,
                         CreateSearchSuggestRecordObject,
                         0x26E6C46D, 0x2876, 0x45FE, 0x93, 0x59, 0xB2, 0xBB, 0x9E, 0x6A, 0xB9, 0x93)
VELMORA_RECORD_INTERFACE(IMustInstallCategoryRecord, VELMORA_MUST_INSTALL_CATEGORY_RECORD_FIELDS,
                         CreateMustInstallCategoryRecordObject,
                         0x671B3B76, 0x18C4, 0x4052, 0x8A, 0x81, 0x2F, 0x40, 0x42, 0x52, 0x4A, 0xF4)
VELMORA_RECORD_INTERFACE(IMustInstallSoftwareRecord, VELMORA_MUST_INSTALL_SOFTWARE_RECORD_FIELDS,
                         CreateMustInstallSoftwareRecordObject,
                         0xB5CD3FE8, 0xF2A6, 0x43D6, 0x81, 0x2B, 0x93, 0xBD, 0xF3, 0xB7, 0xC5, 0xAB)
VELMORA_RECORD_INTERFACE(ISoftallCategoryRecord, VELMORA_SOFTALL_CATEGORY_RECORD_FIELDS,
                         CreateSoftallCategoryRecordObject,
                         0xB6257FB8, 0x820D, 0x4093, 0x84, 0x01, 0x87, 0x0A, 0x6F, 0xBF, 0x7A, 0x35)
VELMORA_RECORD_INTERFACE(ISoftwareInfoRecord, VELMORA_SOFTWARE_INFO_RECORD_FIELDS,
                         CreateSoftwareInfoRecordObject,
                         0x25469806, 0x4F90, 0x4F1F, 0xB7, 0xAD, 0xF7, 0xAD, 0x81, 0x25, 0x24, 0xAB)
VELMORA_RECORD_INTERFACE(IBugFixRecord, VELMORA_BUG_FIX_RECORD_FIELDS, CreateBugFixRecordObject,
                         0x504E8D0A, 0x7D4D, 0x44D7, 0xB4, 0xA1, 0xD4, 0x36, 0x3C, 0xD4, 0x73, 0x61)
// The installed-software record of the software manager's installed list.
VELMORA_RECORD_INTERFACE(IInstalledSoftwareRecord, VELMORA_INSTALLED_SOFTWARE_RECORD_FIELDS,
                         CreateInstalledSoftwareRecordObject,
                         0x2BA8FCB8, 0xC8B5, 0x4356, 0x9D, 0x13, 0x59, 0x8F, 0x22, 0xD5, 0x7F, 0x70)
// clang-format on

// The patch record's factory under its class name.
struct BugFixRecord {
    static HRESULT CreateInstance(IBugFixRecord** record) {
        return CreateBugFixRecordObject(record);
    }
};

#undef VELMORA_RECORD_INTERFACE
