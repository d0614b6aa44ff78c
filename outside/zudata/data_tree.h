// The class factory of the data tree (CLSID_ZUDataTree), answered by DllGetClassObject.
#pragma once

#include "zudata.h"

HRESULT GetDataTreeFactory(REFIID riid, void** object);
