// Shell extension interfaces: data objects and their media (CF_HDROP file lists in global
// memory), popup menus, and the context-menu handler interfaces the shell calls.
#pragma once

#include "platform/ansi.h"
#include "platform/com.h"

#define CF_TEXT 1
#define CF_UNICODETEXT 13
#define CF_HDROP 15
#define DVASPECT_CONTENT 1
#define TYMED_NULL 0
#define TYMED_HGLOBAL 1
#ifndef ERROR_MENU_ITEM_NOT_FOUND
#define ERROR_MENU_ITEM_NOT_FOUND 1456L
#endif
#define DV_E_FORMATETC static_cast<HRESULT>(0x80040064)
#define DV_E_TYMED static_cast<HRESULT>(0x80040069)

// Popup menus.
#define MIIM_STATE 0x00000001u
#define MIIM_ID 0x00000002u
#define MIIM_SUBMENU 0x00000004u
#define MIIM_CHECKMARKS 0x00000008u
#define MIIM_TYPE 0x00000010u
#define MIIM_DATA 0x00000020u
#define MIIM_STRING 0x00000040u
#define MIIM_BITMAP 0x00000080u
#define MIIM_FTYPE 0x00000100u
#define MFT_STRING 0x00000000u
#define MFT_SEPARATOR 0x00000800u
#define MFS_ENABLED 0x00000000u

// Context-menu handlers.
#define CMF_NORMAL 0x00000000u
#define CMF_DEFAULTONLY 0x00000001u
#define CMF_VERBSONLY 0x00000002u
#define CMF_EXPLORE 0x00000004u
#define GCS_VERBA 0x00000000u
#define GCS_HELPTEXTA 0x00000001u
#define GCS_VERBW 0x00000004u
#define GCS_HELPTEXTW 0x00000005u
#define MAKE_HRESULT(sev, fac, code)                               \
    static_cast<HRESULT>((static_cast<unsigned long>(sev) << 31) | \
                         (static_cast<unsigned long>(fac) << 16) | \
                         static_cast<unsigned long>(code))
#ifndef SEVERITY_SUCCESS
#define SEVERITY_SUCCESS 0
#endif
#ifndef FACILITY_NULL
#define FACILITY_NULL 0
#endif
#ifndef IS_INTRESOURCE
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)
#endif

using CLIPFORMAT = WORD;
struct ITEMIDLIST;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using HDROP = HANDLE;

struct FORMATETC {
    CLIPFORMAT cfFormat;
    void* ptd;  // target device, unused here
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};
using LPFORMATETC = FORMATETC*;

// A storage medium: this layer carries global memory only.
struct STGMEDIUM {
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        void* pstm;
    };
    IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;

// The header of a CF_HDROP block; the file names follow at pFiles, each ended by a zero and
// the list by a further zero.
struct DROPFILES {
    DWORD pFiles;
    POINT pt;
    BOOL fNC;
    BOOL fWide;
};

struct MENUITEMINFOW {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked;
    HBITMAP hbmpUnchecked;
    ULONG_PTR dwItemData;
    LPWSTR dwTypeData;
    UINT cch;
    HBITMAP hbmpItem;
};
using LPMENUITEMINFOW = MENUITEMINFOW*;
using LPCMENUITEMINFOW = const MENUITEMINFOW*;

struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;  // a verb text, or a command offset (MAKEINTRESOURCEA)
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
};
using LPCMINVOKECOMMANDINFO = CMINVOKECOMMANDINFO*;

DEFINE_GUID(IID_IDataObject, 0x0000010E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IShellExtInit, 0x000214E8, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IContextMenu, 0x000214E4, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// The data-object slots the shell's handlers use; advise sinks and format enumerators are
// not carried (their slots take untyped pointers).
struct IDataObject : IUnknown {
    STDMETHOD(GetData)(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    STDMETHOD(GetDataHere)(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    STDMETHOD(QueryGetData)(FORMATETC* pformatetc) = 0;
    STDMETHOD(GetCanonicalFormatEtc)(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
    STDMETHOD(SetData)(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
    STDMETHOD(EnumFormatEtc)(DWORD dwDirection, void** ppenumFormatEtc) = 0;
    STDMETHOD(DAdvise)(FORMATETC* pformatetc, DWORD advf, void* pAdvSink, DWORD* pdwConnection) = 0;
    STDMETHOD(DUnadvise)(DWORD dwConnection) = 0;
    STDMETHOD(EnumDAdvise)(void** ppenumAdvise) = 0;
};
VELMORA_DECLARE_IID(IDataObject, IID_IDataObject);

struct IShellExtInit : IUnknown {
    STDMETHOD(Initialize)(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj, HKEY hkeyProgID) = 0;
};
VELMORA_DECLARE_IID(IShellExtInit, IID_IShellExtInit);

struct IContextMenu : IUnknown {
    STDMETHOD(QueryContextMenu)
    (HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT uFlags) = 0;
    STDMETHOD(InvokeCommand)(CMINVOKECOMMANDINFO* pici) = 0;
    STDMETHOD(GetCommandString)
    (UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName, UINT cchMax) = 0;
};
VELMORA_DECLARE_IID(IContextMenu, IID_IContextMenu);

extern "C" {
// Frees a medium: its global memory (or nothing for TYMED_NULL), or releases pUnkForRelease
// when set instead.
void WINAPI ReleaseStgMedium(LPSTGMEDIUM pmedium);
// The number of files in a CF_HDROP block for iFile 0xFFFFFFFF; else copies file iFile (cut to
// cch - 1 characters) and returns its length without the zero, or the length needed when
// lpszFile is null. 0 for an index out of range.
UINT WINAPI DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch);

// Popup menus, owned by the process (a menu handle is not usable in another process).
HMENU WINAPI CreatePopupMenu();
BOOL WINAPI DestroyMenu(HMENU hMenu);
int WINAPI GetMenuItemCount(HMENU hMenu);
BOOL WINAPI InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi);
BOOL WINAPI GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOW lpmii);
}
