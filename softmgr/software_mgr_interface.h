// `ISoftwareMgr`, the software manager's interface as its commands and result sinks hold it.
// The query launches it offers are added with them. User-interface thread.
#pragma once

#include "platform/com.h"

DEFINE_GUID(IID_ISoftwareMgr, 0x19F3F53C, 0x4678, 0x40C1, 0x9E, 0xD3, 0x84, 0x0A, 0x5D, 0x78, 0xF1,
            0xB4);

struct ISoftwareMgr : IUnknown {};
VELMORA_DECLARE_IID(ISoftwareMgr, IID_ISoftwareMgr);
