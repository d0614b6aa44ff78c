// Direct3D 8, the part used to read the screen: the Direct3D object, a device on the default
// adapter, system-memory image surfaces, the front-buffer copy, CopyRects and LockRect. The
// screen is a picture in the machine folder ("screen.bmp", 24 or 32 bits per pixel); without
// one it is a black 1024 x 768 screen.
#pragma once

#include "platform/com.h"
#include "platform/types.h"

#define D3D_SDK_VERSION 220
#define D3DADAPTER_DEFAULT 0
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020L
#define D3DLOCK_READONLY 0x00000010L
#define D3D_OK S_OK
#define D3DERR_NOTAVAILABLE static_cast<HRESULT>(0x8876086AL)
#define D3DERR_INVALIDCALL static_cast<HRESULT>(0x8876086CL)

enum D3DFORMAT {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_R8G8B8 = 20,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_X8R8G8B8 = 22,
};
enum D3DDEVTYPE { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 };
enum D3DSWAPEFFECT {
    D3DSWAPEFFECT_DISCARD = 1,
    D3DSWAPEFFECT_FLIP = 2,
    D3DSWAPEFFECT_COPY = 3,
    D3DSWAPEFFECT_COPY_VSYNC = 4,
};
enum D3DMULTISAMPLE_TYPE { D3DMULTISAMPLE_NONE = 0 };

struct D3DDISPLAYMODE {
    UINT Width;
    UINT Height;
    UINT RefreshRate;
    D3DFORMAT Format;
};

struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT FullScreen_PresentationInterval;
};

struct D3DLOCKED_RECT {
    INT Pitch;
    void* pBits;
};

// A system-memory surface of 32-bit pixels.
struct IDirect3DSurface8 : IUnknown {
    STDMETHOD(LockRect)(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) PURE;
    STDMETHOD(UnlockRect)() PURE;
};

struct IDirect3DDevice8 : IUnknown {
    STDMETHOD(GetDisplayMode)(D3DDISPLAYMODE* pMode) PURE;
    STDMETHOD(CreateImageSurface)
    (UINT Width, UINT Height, D3DFORMAT Format, IDirect3DSurface8** ppSurface) PURE;
    // Copies rectangles of the source (all of it for null) to the destination at the points
    // (the same places for null).
    STDMETHOD(CopyRects)
    (IDirect3DSurface8* pSourceSurface, const RECT* pSourceRectsArray, UINT cRects,
     IDirect3DSurface8* pDestinationSurface, const POINT* pDestPointsArray) PURE;
    // Copies the screen into an A8R8G8B8 surface of the screen's size.
    STDMETHOD(GetFrontBuffer)(IDirect3DSurface8* pDestSurface) PURE;
};

struct IDirect3D8 : IUnknown {
    STDMETHOD(GetAdapterDisplayMode)(UINT Adapter, D3DDISPLAYMODE* pMode) PURE;
    STDMETHOD(CreateDevice)
    (UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD BehaviorFlags,
     D3DPRESENT_PARAMETERS* pPresentationParameters,
     IDirect3DDevice8** ppReturnedDeviceInterface) PURE;
};

extern "C" {
// The Direct3D object (one reference), or null for an SDK version other than 220.
IDirect3D8* WINAPI Direct3DCreate8(UINT SDKVersion);
}
