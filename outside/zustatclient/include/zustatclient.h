// Statistics component (zu_stat_client.dll): its statistics object, created without
// registration through the module's DllGetClassObject and class factory, set up with the
// product's texts and handed the data trees (zudata.h) to report. One thread per object.
#pragma once

#include "platform/com.h"

DEFINE_GUID(CLSID_ZUStatReport, 0x2CC63BD4, 0x3146, 0x434E, 0x80, 0x1F, 0xCE, 0x92, 0x5E, 0x8C,
            0x25, 0xCB);
DEFINE_GUID(IID_IZUStatReport, 0x791BD4A2, 0x169D, 0x46C5, 0x80, 0x6B, 0x6C, 0xB4, 0x20, 0x32, 0xA7,
            0xD3);

struct IZUStatReport : IDispatch {
    // Product id, version, module and channel of the reports; once, before any commit
    // (E_UNEXPECTED on a second call, E_INVALIDARG for a null text).
    STDMETHOD(Setup)(BSTR productId, BSTR version, BSTR module, BSTR channel) PURE;
    // Reports the values of a data tree (a root node of zudata.h). E_UNEXPECTED before
    // Setup, E_INVALIDARG for an object that is no data node.
    STDMETHOD(Commit)(IDispatch* data) PURE;
};
VELMORA_DECLARE_IID(IZUStatReport, IID_IZUStatReport);
