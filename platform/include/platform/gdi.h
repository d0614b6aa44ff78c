// Graphics: device contexts over in-memory bitmaps, pens, brushes, a built-in bitmap font,
// icons (from .ico files and from the icon groups of modules) and the shell's file icons.
// Nothing reaches a screen: the screen's device context is a 32-bit context that draws nowhere.
#pragma once

#include "platform/types.h"

// HPEN is declared through the same handle macro as the platform's other handle types, so
// CreatePen and SelectObject exchange it like any other GDI object.
DECLARE_VELMORA_HANDLE(HPEN);

using COLORREF = DWORD;
using LPCOLORREF = DWORD*;

// Red goes in the low byte, green in the second and blue in the third, and each argument is cut to
// a byte first: RGB(0x12, 0x34, 0x56) is 0x00563412, and RGB(0x112, 0, 0) is 0x12.
#define RGB(r, g, b)                                                                               \
    (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
// These reverse RGB by shifting and cutting to a byte, so GetRValue(0x00563412) is 0x12 and
// GetBValue of it is 0x56; bits above the blue byte are dropped.
#define GetRValue(rgb) (static_cast<BYTE>(rgb))
#define GetGValue(rgb) (static_cast<BYTE>((rgb) >> 8))
#define GetBValue(rgb) (static_cast<BYTE>((rgb) >> 16))

#ifndef IS_INTRESOURCE
// True when the pointer's value fits in 16 bits, which marks a numeric resource id rather than a
// pointer to a name; the guard lets an earlier definition win.
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)
#endif
// The id is cut to a WORD before it becomes a pointer, so IS_INTRESOURCE always holds for the
// result; 0x12345 becomes 0x2345.
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

// Stock objects.
#define WHITE_BRUSH 0
// Indices for GetStockObject keep the Windows numbering, which is why they are not consecutive.
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

// SetBkMode values: TRANSPARENT leaves what lies under text, OPAQUE fills it with the background
// colour.
#define TRANSPARENT 1
#define OPAQUE 2
// RGB always leaves the top byte zero, so no colour it builds equals CLR_INVALID; HGDI_ERROR is -1
// as a handle, distinct from a null handle.
#define CLR_INVALID 0xFFFFFFFF
#define HGDI_ERROR (reinterpret_cast<HGDIOBJ>(static_cast<LONG_PTR>(-1)))

// ExtTextOutW options: ETO_OPAQUE fills lprect with the background colour, ETO_CLIPPED keeps the
// text inside it.
#define ETO_OPAQUE 0x0002
#define ETO_CLIPPED 0x0004

#define SRCCOPY 0x00CC0020

#define BI_RGB 0
#define CBM_INIT 0x04
#define DIB_RGB_COLORS 0

// Indices for GetDeviceCaps; BITSPIXEL gives 32 for the screen's context.
#define BITSPIXEL 12
#define PLANES 14
#define HORZRES 8
#define VERTRES 10

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x0000
// LR_LOADFROMFILE makes LoadImageW's name a file path, as for .ico files, instead of a resource of
// hInst.
#define LR_LOADFROMFILE 0x0010
#define LR_DEFAULTSIZE 0x0040
#define LR_SHARED 0x8000

#define DI_MASK 0x0001
#define DI_IMAGE 0x0002
// DI_NORMAL is DI_MASK | DI_IMAGE (0x1 | 0x2 = 0x3), drawing both the mask and the colour image.
#define DI_NORMAL 0x0003

#define GR_GDIOBJECTS 0
#define GR_USEROBJECTS 1

// GetSystemMetrics indices for the large and small icon sizes.
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50

#define ICON_SMALL 0
#define ICON_BIG 1

// SHGFI_LARGEICON is zero, so a large icon is what SHGetFileInfoW gives unless SHGFI_SMALLICON is
// set.
#define SHGFI_LARGEICON 0x000000000
#define SHGFI_SMALLICON 0x000000001
#define SHGFI_USEFILEATTRIBUTES 0x000000010
#define SHGFI_ICON 0x000000100
#define SHGFI_SYSICONINDEX 0x000004000

// Filled by GetObjectW for a bitmap handle; bmWidthBytes is the length of one row in bytes.
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};
using PBITMAP = BITMAP*;
using LPBITMAP = BITMAP*;

#pragma pack(push, 2)
// Packing to 2 keeps this struct at the 14 bytes of a .bmp file's header; with default alignment
// bfSize would move to offset 4 and the size would become 16.
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)

// A positive biHeight means rows are stored bottom up and a negative one top down; biSize holds
// sizeof(BITMAPINFOHEADER).
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
using PBITMAPINFOHEADER = BITMAPINFOHEADER*;
using LPBITMAPINFOHEADER = BITMAPINFOHEADER*;

// The byte order is blue, green, red, the reverse of a COLORREF's red-low order, so a colour must
// be swapped when copied between them.
struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

// bmiColors declares one entry, but the colour table runs past the struct's end, so callers
// allocate the header plus every entry they use.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
using PBITMAPINFO = BITMAPINFO*;
using LPBITMAPINFO = BITMAPINFO*;

// fIcon tells an icon from a cursor, whose hotspot is given by xHotspot and yHotspot.
struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
};
using PICONINFO = ICONINFO*;

// SHGetFileInfoW fills hIcon when SHGFI_ICON is set and iIcon when SHGFI_SYSICONINDEX is set.
struct SHFILEINFOW {
    HICON hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};

extern "C" {
// Device contexts. GetDC(NULL) is the screen's: 32 bits per pixel, drawing on it is dropped.
HDC WINAPI GetDC(HWND hWnd);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
HDC WINAPI CreateCompatibleDC(HDC hdc);
BOOL WINAPI DeleteDC(HDC hdc);
int WINAPI GetDeviceCaps(HDC hdc, int index);

// Objects.
HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy);
HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount,
                            const void* lpBits);
HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits,
                                HANDLE hSection, DWORD offset);
// A bitmap of the context's format (32 bits for the screen, the selected bitmap's depth for a
// memory context, monochrome without one), with CBM_INIT filled from BI_RGB bits.
HBITMAP WINAPI CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* pbmih, DWORD flInit,
                              const void* pjBits, const BITMAPINFO* pbmi, UINT iUsage);
HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color);
HBRUSH WINAPI CreateSolidBrush(COLORREF color);
HGDIOBJ WINAPI GetStockObject(int i);
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h);
BOOL WINAPI DeleteObject(HGDIOBJ ho);
int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv);

// Drawing.
COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color);
int WINAPI SetBkMode(HDC hdc, int mode);
COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color);
BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom);
BOOL WINAPI ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString,
                        UINT c, const INT* lpDx);
BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c);
BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, SIZE* psizl);
BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
int WINAPI GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits,
                     LPBITMAPINFO lpbmi, UINT usage);

// Icons.
HICON WINAPI CreateIconIndirect(PICONINFO piconinfo);
BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo);
BOOL WINAPI DestroyIcon(HICON hIcon);
BOOL WINAPI DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth,
                       UINT istepIfAniCur, HBRUSH hbrFlickerFreeDraw, UINT diFlags);
HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
int WINAPI GetSystemMetrics(int nIndex);
// Live objects of this process: GDI objects (icons count their two bitmaps) or icons.
DWORD WINAPI GetGuiResources(HANDLE hProcess, DWORD uiFlags);

DWORD_PTR WINAPI SHGetFileInfoW(LPCWSTR pszPath, DWORD dwFileAttributes, SHFILEINFOW* psfi,
                                UINT cbFileInfo, UINT uFlags);
}
