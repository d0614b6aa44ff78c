// Shell: known folders, item id lists, shell links (.lnk), the notification area and the
// folder dialog. The notification area and the folder dialog keep their state in memory,
// where tests read it through the platform:: accessors at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/files.h"

// Known folders

DEFINE_GUID(FOLDERID_Desktop, 0xB4BFCC3A, 0xDB2C, 0x424C, 0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6,
            0x41);
// Each known folder id is a GUID that callers pass by reference to SHGetKnownFolderPath; the bytes
// must match the ids Windows programs compare against, so they are not to be edited.
DEFINE_GUID(FOLDERID_Documents, 0xFDD39AD0, 0x238F, 0x46AF, 0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03,
            0x69, 0xC7);
DEFINE_GUID(FOLDERID_Downloads, 0x374DE290, 0x123F, 0x4565, 0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E,
            0x46, 0x7B);
DEFINE_GUID(FOLDERID_Profile, 0x5E6C858F, 0x0E22, 0x4760, 0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71,
            0x73);
DEFINE_GUID(FOLDERID_RoamingAppData, 0x3EB685DB, 0x65F9, 0x4CF6, 0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72,
            0x9F, 0x3D);
DEFINE_GUID(FOLDERID_LocalAppData, 0xF1B32785, 0x6FBA, 0x4FCF, 0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15,
            0x70, 0x91);
DEFINE_GUID(FOLDERID_LocalAppDataLow, 0xA520A1A4, 0x1780, 0x4FF6, 0xBD, 0x18, 0x16, 0x73, 0x43,
            0xC5, 0xAF, 0x16);
DEFINE_GUID(FOLDERID_ProgramData, 0x62AB5D82, 0xFDC1, 0x4DC3, 0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49,
            0x5D, 0x97);
DEFINE_GUID(FOLDERID_ProgramFiles, 0x905E63B6, 0xC1BF, 0x494E, 0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3,
            0xD2, 0x1A);
DEFINE_GUID(FOLDERID_ProgramFilesX86, 0x7C5A40EF, 0xA0FB, 0x4BFC, 0x87, 0x4A, 0xC0, 0xF2, 0xE0,
            0xB9, 0xFA, 0x8E);
DEFINE_GUID(FOLDERID_Public, 0xDFDF76A2, 0xC82A, 0x4D63, 0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73,
            0x85);
DEFINE_GUID(FOLDERID_PublicDesktop, 0xC4AA340D, 0xF20F, 0x4863, 0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6,
            0xBA, 0x25);
DEFINE_GUID(FOLDERID_PublicDocuments, 0xED4824AF, 0xDCE4, 0x45A8, 0x81, 0xE2, 0xFC, 0x79, 0x65,
            0x08, 0x36, 0x34);
DEFINE_GUID(FOLDERID_System, 0x1AC14E77, 0x02E7, 0x4E5D, 0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98,
            0xB7);
DEFINE_GUID(FOLDERID_Windows, 0xF38BF404, 0x1D43, 0x42F2, 0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC,
            0x23);
DEFINE_GUID(FOLDERID_StartMenu, 0x625B53C3, 0xAB48, 0x4EC1, 0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46,
            0xFC, 0x19);
DEFINE_GUID(FOLDERID_Programs, 0xA77F5D77, 0x2E2B, 0x44C3, 0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A,
            0x51);
DEFINE_GUID(FOLDERID_Startup, 0xB97D20BB, 0xF46A, 0x4C97, 0xBA, 0x10, 0x5E, 0x36, 0x08, 0x43, 0x08,
            0x54);
DEFINE_GUID(FOLDERID_CommonStartMenu, 0xA4115719, 0xD62E, 0x491D, 0xAA, 0x7C, 0xE7, 0x4B, 0x8B,
            0xE3, 0xB0, 0x67);
DEFINE_GUID(FOLDERID_CommonPrograms, 0x0139D44E, 0x6AFE, 0x49F2, 0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6,
            0xFF, 0xB8);
DEFINE_GUID(FOLDERID_CommonStartup, 0x82A5EA35, 0xD9CD, 0x47C5, 0x96, 0x29, 0xE1, 0x5D, 0x2F, 0x71,
            0x4E, 0x6E);

// Bits OR-ed into the dwFlags of SHGetKnownFolderPath; DWORD-based so that KF_FLAG_ALIAS_ONLY, the
// top bit, fits without sign trouble.
enum KNOWN_FOLDER_FLAG : DWORD {
    KF_FLAG_DEFAULT = 0x00000000,
    KF_FLAG_SIMPLE_IDLIST = 0x00000100,
    KF_FLAG_NOT_PARENT_RELATIVE = 0x00000200,
    KF_FLAG_DEFAULT_PATH = 0x00000400,
    KF_FLAG_INIT = 0x00000800,
    KF_FLAG_NO_ALIAS = 0x00001000,
    KF_FLAG_DONT_UNEXPAND = 0x00002000,
    KF_FLAG_DONT_VERIFY = 0x00004000,
    KF_FLAG_CREATE = 0x00008000,
    KF_FLAG_NO_APPCONTAINER_REDIRECTION = 0x00010000,
    KF_FLAG_ALIAS_ONLY = 0x80000000,
};

// Folder numbers for the csidl argument of SHGetFolderPathW, SHGetSpecialFolderPathW and
// SHGetSpecialFolderLocation. The CSIDL_FLAG_* bits share that argument's high byte, which
// CSIDL_FLAG_MASK selects: CSIDL_APPDATA | CSIDL_FLAG_CREATE is 0x801a, and clearing the mask's
// bits leaves 0x1a.
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_STARTUP 0x0007
#define CSIDL_STARTMENU 0x000b
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_COMMON_STARTMENU 0x0016
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_STARTUP 0x0018
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_NO_ALIAS 0x1000
#define CSIDL_FLAG_MASK 0xFF00

// Values for the dwFlags of SHGetFolderPathW.
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// Item id lists. The layer's lists hold one item: the Windows path of a file-system folder.

#pragma pack(push, 1)
struct SHITEMID {
    // Byte size of this item, counting cb itself; as in Windows, a list ends at an item whose cb
    // is 0.
    USHORT cb;
    // The item's bytes run on past this one-byte array; pack(1) keeps them directly after cb, with
    // no padding between.
    BYTE abID[1];
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
#pragma pack(pop)
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using PCUIDLIST_ABSOLUTE = const ITEMIDLIST*;
using PIDLIST_RELATIVE = ITEMIDLIST*;
using PCIDLIST_RELATIVE = const ITEMIDLIST*;

// Folder dialog.
using BFFCALLBACK = int(CALLBACK*)(HWND hwnd, UINT uMsg, LPARAM lParam, LPARAM lpData);

// The caller's request to SHBrowseForFolderW.
struct BROWSEINFOW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPWSTR pszDisplayName;
    LPCWSTR lpszTitle;
    UINT ulFlags;
    // Receives the BFFM_* notifications defined below, with lpData being the lParam given here.
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
using LPBROWSEINFOW = BROWSEINFOW*;
using PBROWSEINFOW = BROWSEINFOW*;

// Bits for ulFlags. BIF_USENEWUI is a combination, not a bit of its own: 0x40 | 0x10 is 0x50.
#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_DONTGOBELOWDOMAIN 0x00000002
#define BIF_STATUSTEXT 0x00000004
#define BIF_RETURNFSANCESTORS 0x00000008
#define BIF_EDITBOX 0x00000010
#define BIF_VALIDATE 0x00000020
#define BIF_NEWDIALOGSTYLE 0x00000040
#define BIF_USENEWUI (BIF_NEWDIALOGSTYLE | BIF_EDITBOX)
#define BIF_BROWSEINCLUDEURLS 0x00000080
#define BIF_UAHINT 0x00000100
#define BIF_NONEWFOLDERBUTTON 0x00000200
#define BIF_NOTRANSLATETARGETS 0x00000400
#define BIF_BROWSEFORCOMPUTER 0x00001000
#define BIF_BROWSEFORPRINTER 0x00002000
#define BIF_BROWSEINCLUDEFILES 0x00004000
#define BIF_SHAREABLE 0x00008000

// Values 1 to 5 are notifications sent to lpfn; the others are messages the callback sends back to
// the dialog, built from 0x0400, so BFFM_SETSELECTIONW is 0x0400 + 103, which is 0x467.
#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_VALIDATEFAILEDW 4
#define BFFM_IUNKNOWN 5
#define BFFM_SETSTATUSTEXTW (0x0400 + 104)
#define BFFM_ENABLEOK (0x0400 + 101)
#define BFFM_SETSELECTIONW (0x0400 + 103)
#define BFFM_SETOKTEXT (0x0400 + 105)
#define BFFM_SETEXPANDED (0x0400 + 106)

// Shell links

DEFINE_OLEGUID(CLSID_ShellLink, 0x00021401, 0, 0);
DEFINE_OLEGUID(IID_IShellLinkW, 0x000214F9, 0, 0);

// Bits for the fFlags of IShellLinkW::GetPath.
#define SLGP_SHORTPATH 0x0001
#define SLGP_UNCPRIORITY 0x0002
#define SLGP_RAWPATH 0x0004
#define SLGP_RELATIVEPRIORITY 0x0008

// Bits for the fFlags of IShellLinkW::Resolve.
#define SLR_NO_UI 0x0001
#define SLR_ANY_MATCH 0x0002
#define SLR_UPDATE 0x0004
#define SLR_NOUPDATE 0x0008
#define SLR_NOSEARCH 0x0010
#define SLR_NOTRACK 0x0020
#define SLR_NOLINKINFO 0x0040
#define SLR_INVOKE_MSI 0x0080

// The methods follow IUnknown's three in table order; reordering them changes which slot a caller
// reaches through the interface pointer.
struct IShellLinkW : IUnknown {
    STDMETHOD(GetPath)(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd, DWORD fFlags) PURE;
    STDMETHOD(GetIDList)(PIDLIST_ABSOLUTE* ppidl) PURE;
    STDMETHOD(SetIDList)(PCIDLIST_ABSOLUTE pidl) PURE;
    STDMETHOD(GetDescription)(LPWSTR pszName, int cch) PURE;
    STDMETHOD(SetDescription)(LPCWSTR pszName) PURE;
    STDMETHOD(GetWorkingDirectory)(LPWSTR pszDir, int cch) PURE;
    STDMETHOD(SetWorkingDirectory)(LPCWSTR pszDir) PURE;
    STDMETHOD(GetArguments)(LPWSTR pszArgs, int cch) PURE;
    STDMETHOD(SetArguments)(LPCWSTR pszArgs) PURE;
    STDMETHOD(GetHotkey)(WORD* pwHotkey) PURE;
    STDMETHOD(SetHotkey)(WORD wHotkey) PURE;
    STDMETHOD(GetShowCmd)(int* piShowCmd) PURE;
    STDMETHOD(SetShowCmd)(int iShowCmd) PURE;
    STDMETHOD(GetIconLocation)(LPWSTR pszIconPath, int cch, int* piIcon) PURE;
    STDMETHOD(SetIconLocation)(LPCWSTR pszIconPath, int iIcon) PURE;
    STDMETHOD(SetRelativePath)(LPCWSTR pszPathRel, DWORD dwReserved) PURE;
    STDMETHOD(Resolve)(HWND hwnd, DWORD fFlags) PURE;
    STDMETHOD(SetPath)(LPCWSTR pszFile) PURE;
};
VELMORA_DECLARE_IID(IShellLinkW, IID_IShellLinkW);
// Only the wide form exists here, so the unsuffixed names map to it.
#define IShellLink IShellLinkW
#define IID_IShellLink IID_IShellLinkW

// Notification area

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIM_SETFOCUS 0x00000003
#define NIM_SETVERSION 0x00000004

// Bits for uFlags, choosing which fields of NOTIFYICONDATAW a call takes; the others are ignored
// for that call.
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
#define NIF_STATE 0x00000008
#define NIF_INFO 0x00000010
#define NIF_GUID 0x00000020
#define NIF_REALTIME 0x00000040
#define NIF_SHOWTIP 0x00000080

// Bits for dwState; dwStateMask picks which of these bits a call changes.
#define NIS_HIDDEN 0x00000001
#define NIS_SHAREDICON 0x00000002

// Values below NIIF_NOSOUND name an icon kind and are not combined with each other; NIIF_NOSOUND
// is a bit OR-ed onto one of them, so NIIF_WARNING | NIIF_NOSOUND is 0x12.
#define NIIF_NONE 0x00000000
#define NIIF_INFO 0x00000001
#define NIIF_WARNING 0x00000002
#define NIIF_ERROR 0x00000003
#define NIIF_USER 0x00000004
#define NIIF_NOSOUND 0x00000010

#define NOTIFYICON_VERSION 3
#define NOTIFYICON_VERSION_4 4

// cbSize is filled in by the caller with the size of the structure it passes.
struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    // 128 WCHARs including the terminator, so at most 127 characters of tip.
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    // Balloon text: at most 255 characters before the terminator.
    WCHAR szInfo[256];
    // One field with two meanings: the same four bytes are read as uVersion for NIM_SETVERSION and
    // as uTimeout otherwise.
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    // At most 63 characters before the terminator.
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    // Taken when NIF_GUID is set in uFlags.
    GUID guidItem;
    HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

// Change notifications

#define SHCNE_RENAMEITEM 0x00000001L
#define SHCNE_CREATE 0x00000002L
#define SHCNE_DELETE 0x00000004L
#define SHCNE_MKDIR 0x00000008L
#define SHCNE_RMDIR 0x00000010L
#define SHCNE_UPDATEDIR 0x00001000L
#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNE_ALLEVENTS 0x7FFFFFFFL
// Bits for SHChangeNotify's uFlags: the low values say what dwItem1 and dwItem2 point to, and
// SHCNF_PATH means the wide path. SHCNF_FLUSHNOWAIT, 0x3000, contains SHCNF_FLUSH, 0x1000.
#define SHCNF_IDLIST 0x0000
#define SHCNF_PATHA 0x0001
#define SHCNF_PATHW 0x0005
#define SHCNF_PATH SHCNF_PATHW
#define SHCNF_FLUSH 0x1000
#define SHCNF_FLUSHNOWAIT 0x3000

extern "C" {
HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken,
                                    PWSTR* ppszPath);
// csidl may carry CSIDL_FLAG_* bits in its high byte, alongside the folder number.
HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
HRESULT WINAPI SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* ppidl);

// Builds the one-item list described above from a folder path; ILFree releases it, and
// SHGetPathFromIDListW reads the path back out of it.
PIDLIST_ABSOLUTE WINAPI ILCreateFromPathW(PCWSTR pszPath);
void WINAPI ILFree(PIDLIST_RELATIVE pidl);
BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath);
// Gives the answer set through SetFolderDialogAnswer, as a new list, or null when that answer is
// nullopt.
PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderW(LPBROWSEINFOW lpbi);

// Each call updates the icons that TrayIcons reports.
BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);
void WINAPI SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2);
}

namespace platform {

// One icon of the notification area, as Shell_NotifyIconW left it.
struct TrayIcon {
    // Together with id, names the icon that later NIM_MODIFY and NIM_DELETE calls address.
    HWND hwnd = nullptr;
    UINT id = 0;
    GUID guid = GUID_NULL;  // set when added with NIF_GUID
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::wstring tip;
    // NIS_* bits.
    DWORD state = 0;
    std::wstring info;
    std::wstring infoTitle;
    // NIIF_* value, as dwInfoFlags gave it.
    DWORD infoFlags = 0;
    UINT version = 0;
};

// The icons in the notification area, in the order they were added. Thread-safe.
std::vector<TrayIcon> TrayIcons();

// What the last SHBrowseForFolderW call was given.
struct FolderDialogCall {
    // Taken from the BROWSEINFOW of the call.
    HWND owner = nullptr;
    std::wstring title;
    UINT flags = 0;
    std::wstring root;  // path of pidlRoot, empty for none
};

// The answer the next SHBrowseForFolderW calls give: a Windows folder path, or nullopt for
// "cancelled" (the default). Thread-safe.
void SetFolderDialogAnswer(std::optional<std::wstring> folder);

// The last call made to SHBrowseForFolderW, if any; how many calls were made.
std::optional<FolderDialogCall> LastFolderDialogCall();
// Counts every call, while LastFolderDialogCall keeps only the latest one; ResetShellState clears
// both.
int FolderDialogCallCount();

// Change notifications received through SHChangeNotify (event ids, in order).
std::vector<LONG> ShellChangeNotifications();

// Forgets the notification area, the folder dialog answer and calls, and change notifications.
void ResetShellState();

}  // namespace platform
